# Writes the language table (ISO 639-1 code -> English name) and the region table (ISO 3166-1
# alpha-2 code -> English name) as C++ sources. Run with cmake -P; see IsoCodes.cmake.

# A C++ string literal of `text` (UTF-8 kept as is).
function(cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "?" "\\?" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The entries of list `key` of `json` as lines "{code, name}," into `out`; `nameOf` picks the
# name of one entry.
function(table_lines out json key nameOf)
  string(JSON count LENGTH "${json}" "${key}")
  if(count EQUAL 0)
    message(FATAL_ERROR "iso-codes: the list \"${key}\" is empty")
  endif()
  math(EXPR last "${count} - 1")
  set(lines "")
  set(entries 0)
  foreach(i RANGE ${last})
    string(JSON entry GET "${json}" "${key}" ${i})
    string(JSON code ERROR_VARIABLE noCode GET "${entry}" alpha_2)
    if(noCode)
      continue()
    endif()
    cmake_language(CALL ${nameOf} name "${entry}")
    cxx_literal(codeText "${code}")
    cxx_literal(nameText "${name}")
    string(APPEND lines "    {${codeText}, ${nameText}},\n")
    math(EXPR entries "${entries} + 1")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
  set(${out}_COUNT ${entries} PARENT_SCOPE)
endfunction()

# A language's name: the first of several ("Spanish; Castilian" -> "Spanish").
function(language_name out entry)
  string(JSON name GET "${entry}" name)
  string(FIND "${name}" ";" cut)
  if(cut GREATER_EQUAL 0)
    string(SUBSTRING "${name}" 0 ${cut} name)
  endif()
  string(STRIP "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# A region's name: its common name when it has one ("Taiwan"), else its name.
function(region_name out entry)
  string(JSON name ERROR_VARIABLE noCommon GET "${entry}" common_name)
  if(noCommon)
    string(JSON name GET "${entry}" name)
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(write_table path header ns array json key nameOf)
  file(READ "${json}" text)
  table_lines(lines "${text}" "${key}" ${nameOf})
  set(source "// Generated from ${json}; do not edit.\n#include \"${header}\"\n\n")
  string(APPEND source "namespace ${ns} {\n\nconst IsoCodeEntry ${array}[] = {\n${lines}};\n")
  string(APPEND source "const size_t ${array}Size = ${lines_COUNT};\n\n}  // namespace ${ns}\n")
  file(WRITE "${path}" "${source}")
endfunction()

write_table("${LANGUAGE_OUT}" "host/basekit/LanguageTable.h" Utilities kLanguageTable "${LANGUAGE_JSON}" "639-2" language_name)
write_table("${REGION_OUT}" "host/uibase/RegionTable.h" TextHelper kRegionTable "${REGION_JSON}" "3166-1" region_name)
