// host FIRST SECOND: one request through exextra.dll and whichever worker
// stands beside this program; exit code 0 when the request succeeded.
#include <cstdio>

#include <exextra.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        (void)std::fputs("usage: host FIRST SECOND\n", stderr);
        return 2;
    }
    ExExtra extractor;
    bool const succeeded = extractor.extract_file(argv[1], argv[2]);
    extractor.Terminate(2000);
    std::printf("extract_file(\"%s\", \"%s\") answered %s\n", argv[1], argv[2], succeeded ? "true" : "false");
    return succeeded ? 0 : 1;
}
