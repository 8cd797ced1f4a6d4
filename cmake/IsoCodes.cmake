# Language and region tables from Debian's iso-codes package: its JSON files are located now,
# and the tables are generated from them at build time, so an updated package takes effect on
# the next build.
set(ZEF_ISO_CODES_JSON_DIR "/usr/share/iso-codes/json" CACHE PATH "Folder of the iso-codes JSON files")
set(ZEF_ISO_639_2_JSON "${ZEF_ISO_CODES_JSON_DIR}/iso_639-2.json")
set(ZEF_ISO_3166_1_JSON "${ZEF_ISO_CODES_JSON_DIR}/iso_3166-1.json")
foreach(f ${ZEF_ISO_639_2_JSON} ${ZEF_ISO_3166_1_JSON})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "Missing ${f}: install the Debian package iso-codes (scripts/install-deps) "
                        "or set ZEF_ISO_CODES_JSON_DIR to the folder holding its JSON files.")
  endif()
endforeach()

# Where the files are, for tests that check the tables against them.
file(CONFIGURE OUTPUT ${ZEF_GEN_DIR}/host/IsoCodesFiles.h CONTENT
"#pragma once\n
// The iso-codes files the language and region tables were generated from.
#define ZEF_ISO_639_2_JSON \"${ZEF_ISO_639_2_JSON}\"
#define ZEF_ISO_3166_1_JSON \"${ZEF_ISO_3166_1_JSON}\"
")

set(ZEF_ISO_TABLE_SOURCES
  ${ZEF_GEN_DIR}/host/basekit/LanguageTable.cpp
  ${ZEF_GEN_DIR}/host/uibase/RegionTable.cpp)
add_custom_command(
  OUTPUT ${ZEF_ISO_TABLE_SOURCES}
  COMMAND ${CMAKE_COMMAND}
          -DLANGUAGE_JSON=${ZEF_ISO_639_2_JSON}
          -DREGION_JSON=${ZEF_ISO_3166_1_JSON}
          -DLANGUAGE_OUT=${ZEF_GEN_DIR}/host/basekit/LanguageTable.cpp
          -DREGION_OUT=${ZEF_GEN_DIR}/host/uibase/RegionTable.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/GenerateIsoTables.cmake
  DEPENDS ${ZEF_ISO_639_2_JSON} ${ZEF_ISO_3166_1_JSON} ${CMAKE_SOURCE_DIR}/cmake/GenerateIsoTables.cmake
  COMMENT "Generating the language and region tables from iso-codes"
  VERBATIM)
