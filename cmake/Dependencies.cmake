# Third-party libraries, all from Debian's packages (see dev.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url filesystem)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
# The first frame of a GIF, for the phone's post previews.
find_package(GIF 5 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Compose files of the database screen; the PostgreSQL client of its query runner.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# The Markdown export of memory: a zip written in memory.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The agents' workbooks: read with libzip and pugixml, new ones written by libxlsxwriter.
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
# The desktop's window and web view, and the system's default handlers for files.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The interface bundle: compressed at build time, decompressed as it is served.
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The desktop's tests look at the windows of a desktop program they started.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# Their clicks, as the user's, through the XTest extension.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
# The strict base64 decoder that checks a feedback screenshot.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Update archives: unpacked by libarchive with its path and link checks.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_path(STEMMER_INCLUDE libstemmer.h REQUIRED)
# Time zones of staff schedules: Debian builds the date library's tz part as
# a shared library over the system tzdata (USE_OS_TZDB), which date::date-tz
# links and defines for its users.
find_package(date CONFIG REQUIRED)

# The archives of the libraries whose shared copies cost the most when a
# program starts: the loader maps each one and applies its relocations (the
# stemmer's tables of every language, ICU's and SQLite's) before main, on
# every start, while a program uses only a small part of them. Linked in, only
# the parts used come along and there is nothing to load. ICU's data library
# goes away: the programs use only the character properties compiled into the
# common library. OpenSSL stays shared so security fixes reach it through the
# system's updates.
find_library(STEMMER_STATIC libstemmer.a REQUIRED)
find_library(SQLITE3_STATIC libsqlite3.a REQUIRED)
find_library(RE2_STATIC libre2.a REQUIRED)
find_library(ICU_UC_STATIC libicuuc.a REQUIRED)
find_library(ICU_I18N_STATIC libicui18n.a REQUIRED)
add_library(stemmer::stemmer STATIC IMPORTED)
set_target_properties(stemmer::stemmer PROPERTIES IMPORTED_LOCATION ${STEMMER_STATIC} INTERFACE_INCLUDE_DIRECTORIES ${STEMMER_INCLUDE})
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${SQLITE3_STATIC}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${RE2_STATIC};Threads::Threads")
# FindICU may set a location per configuration as well; each gets the archive.
foreach(icu uc i18n data)
  set(archive ${ICU_UC_STATIC})
  if(icu STREQUAL "i18n")
    set(archive ${ICU_I18N_STATIC})
  endif()
  set_target_properties(ICU::${icu} PROPERTIES IMPORTED_LOCATION ${archive} IMPORTED_LOCATION_RELEASE ${archive}
    IMPORTED_LOCATION_DEBUG ${archive})
endforeach()
set_target_properties(ICU::uc PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
set_target_properties(ICU::i18n PROPERTIES INTERFACE_LINK_LIBRARIES ICU::uc)

# Asio and Beast stay out of widely included headers; targets that use them link this.
add_library(morvalix_asio INTERFACE)
target_link_libraries(morvalix_asio INTERFACE Boost::boost Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(morvalix_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# Asio and Beast compiled once, in one object of their own, instead of as
# inline code in every object that includes them: under the sanitizers the
# code generation of their non-template parts (error categories, the
# schedulers, the reactor, the HTTP parser, the WebSocket helpers) is a good
# share of each network object's time. The definitions go on every object of
# the tree, not only on those that link morvalix_asio: an object that saw
# the inline definitions beside one that sees the out-of-line ones would hold
# two definitions of the same functions. Asio's TLS streams (the vault
# proxy's upstream connections) have compiled parts of their own.
# Of Beast's compiled parts (what boost/beast/src.hpp lists), zlib and the
# test stream are left out, about a sixth of the object's time: every
# WebSocket stream of ours is built without permessage-deflate
# (websocket::stream<..., false>), the only user of zlib, and nothing uses
# Beast's test stream. A new use of either fails at link time.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
set(beast_parts
  core/detail/base64 core/detail/sha1 core/detail/impl/temporary_buffer core/impl/error core/impl/file_posix
  core/impl/file_stdio core/impl/file_win32 core/impl/flat_static_buffer core/impl/saved_handler core/impl/static_buffer
  core/impl/string
  http/detail/basic_parser http/detail/rfc7230 http/impl/basic_parser http/impl/error http/impl/field http/impl/fields
  http/impl/rfc7230 http/impl/status http/impl/verb
  websocket/detail/hybi13 websocket/detail/mask websocket/detail/pmd_extension websocket/detail/prng
  websocket/detail/service websocket/detail/utf8_checker websocket/impl/error)
# As in src.hpp: BOOST_BEAST_SOURCE makes basic_parser.ipp instantiate the
# parsers here.
set(beast_includes "#define BOOST_BEAST_SOURCE\n#include <boost/beast/core/detail/config.hpp>\n")
foreach(part ${beast_parts})
  string(APPEND beast_includes "#include <boost/beast/${part}.ipp>\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/morvalix_asio_impl.cpp
     CONTENT "// Generated by Dependencies.cmake: the one object that holds Asio's and Beast's compiled parts.\n#include <boost/asio/impl/src.hpp>\n#include <boost/asio/ssl/impl/src.hpp>\n${beast_includes}" @ONLY)
add_library(morvalix_asio_impl STATIC ${CMAKE_BINARY_DIR}/morvalix_asio_impl.cpp)
target_link_libraries(morvalix_asio_impl PUBLIC Boost::boost Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(morvalix_asio_impl PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(morvalix_asio INTERFACE morvalix_asio_impl)
