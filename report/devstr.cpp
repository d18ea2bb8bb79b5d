// Device strings as the station's screen shows them: every byte through the code page 437
// table to its glyph in UTF-8, so no byte a device sent can act as a control character.
#include "report/report.h"

#include "cp437/cp437.h"

std::string rep_cp437(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    char buf[3];
    for (unsigned char b : bytes) out.append(buf, cp437_utf8(cp437_unicode[b], buf));
    return out;
}
