# Writes the desktop's launcher entry for the prefix being installed into.
# Run by `cmake --install` (install(CODE) in cmake/Install.cmake) with
#   TEMPLATE  the entry's template   OUTPUT  where to write it
#   DESKTOP   the installed desktop program's full path
#   MORVALIX_BUNDLE_ID  the application identifier (the icon's name)
# The path is quoted for the Exec key: inside double quotes a backslash,
# quote, dollar or backtick is escaped for the command line, then every
# backslash again for the key's value, and "%" (a field code) is doubled; so
# no prefix can add an argument or a field code to the command.
set(exec "${DESKTOP}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break: ${DESKTOP}")
endif()
set(MORVALIX_LAUNCHER_EXEC "\"${exec}\"")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
