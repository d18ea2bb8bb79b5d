// The program's version, from one place in the build: the release number in CMakeLists.txt
// and, in a git checkout, the description of the commit it was built from.
#pragma once

// "2.20.0" or "2.20.0 (git 4c95fc4-dirty)".
[[nodiscard]] const char *qc_version();
