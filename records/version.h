// The program's version, from one place: the release number in the file VERSION and, in a
// git checkout, the description of the commit it was built from.
#pragma once

// "2.21.0" or "2.21.0 (git 4c95fc4-dirty)".
[[nodiscard]] const char *qc_version();
