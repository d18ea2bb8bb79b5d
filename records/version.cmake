# Writes the version source at build time: the release number of VERSION, read here on
# every build so that nothing older than the file can be shown, and the current git
# description. The file is only rewritten when the text changes, so an unchanged tree
# rebuilds nothing.
file(STRINGS "${SRC_DIR}/VERSION" QC_VERSION LIMIT_COUNT 1)
execute_process(COMMAND git describe --always --dirty --tags
                WORKING_DIRECTORY "${SRC_DIR}" OUTPUT_VARIABLE _describe
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
if(_rc EQUAL 0 AND _describe)
  set(QC_VERSION_TEXT "${QC_VERSION} (git ${_describe})")
else()
  set(QC_VERSION_TEXT "${QC_VERSION}")
endif()
configure_file("${SRC_DIR}/records/version.cpp.in" "${OUT}" @ONLY)
