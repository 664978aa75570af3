// A host that has one file extracted and that its test kills in the middle
// of the work. Answers 0 when the request answered true.
#include <exextra.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    ExExtra extractor;
    return extractor.extract_file(argv[1], argv[2]) ? 0 : 1;
}
