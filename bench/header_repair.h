// Header checksums set right again after an edit, so that the parser goes
// past its check and into the fields behind it. Each walks the archive from
// its start as the format chains its headers, and stops where the chain no
// longer holds together.
#ifndef EXEXTRA_BENCH_HEADER_REPAIR_H
#define EXEXTRA_BENCH_HEADER_REPAIR_H

#include <string>

enum class HeaderRepair { NONE, TAR, SEVEN_ZIP, RAR4, RAR5, LHA };

// tar: every header's checksum. 7z: the start header's CRC and the next
// header's. rar 4: each block's CRC-16; rar 5: each header's CRC-32. lha:
// the sum of level 0 and 1 headers, the CRC-16 of level 2 and 3 headers.
void repair_headers(HeaderRepair repair, std::string& data);

#endif
