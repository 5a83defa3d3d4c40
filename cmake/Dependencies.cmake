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
# The desktop's tests look at the windows of a desktop program they started.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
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
