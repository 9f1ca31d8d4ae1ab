# Windows counterpart of check_symbols.cmake: reads the export and import
# tables of the two DLLs with the cross toolchain's `objdump -p` and compares
# them with the checked-in lists under windows/:
#  - EXPECTED_EXPORTS: every name VEXAryco.dll exports;
#  - EXPECTED_IMPORTS: every "<library> <name>" VEXAryco.dll imports, so also
#    which libraries it imports from;
#  - EXPECTED_BASE_EXPORTS: every name VEXAry.dll exports;
#  - EXPECTED_BASE_IMPORTS: every "<library> <name>" VEXAry.dll imports.
# Usage: cmake -DTOOLKIT=... -DBASE=... -DEXPECTED_EXPORTS=... -DEXPECTED_IMPORTS=...
#              -DEXPECTED_BASE_EXPORTS=... -DEXPECTED_BASE_IMPORTS=... -DOBJDUMP=... -P check_pe_tables.cmake
cmake_minimum_required(VERSION 3.25)

# Sets <prefix>_exports to the export table's names and <prefix>_imports to
# "<library> <name>" for every import, and <prefix>_module to the module name
# the export table gives.
function(read_tables dll prefix)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(section "")
  set(library "")
  set(exports "")
  set(imports "")
  set(module "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^The Import Tables")
      set(section imports)
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(section export_names)
    elseif(line MATCHES "^Name[ \t]+[0-9a-f]+ (.+)$")
      set(module "${CMAKE_MATCH_1}")  # the export table's own module name
    elseif(line MATCHES "^[A-Z]")
      set(section "")
    elseif(section STREQUAL "imports" AND line MATCHES "DLL Name: (.+)$")
      set(library "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "imports" AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+  ([^ ]+)")
      list(APPEND imports "${library} ${CMAKE_MATCH_1}")
    elseif(section STREQUAL "export_names" AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND exports "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT exports)
  list(SORT imports)
  set(${prefix}_exports "${exports}" PARENT_SCOPE)
  set(${prefix}_imports "${imports}" PARENT_SCOPE)
  set(${prefix}_module "${module}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/symbol_lists.cmake)

read_tables(${TOOLKIT} toolkit)
read_tables(${BASE} base)
foreach(pair "toolkit;VEXAryco.dll" "base;VEXAry.dll")
  list(GET pair 0 prefix)
  list(GET pair 1 name)
  if(NOT ${prefix}_module STREQUAL name)
    message(SEND_ERROR "the module calls itself '${${prefix}_module}', not ${name}")
  endif()
endforeach()
foreach(table "exports of VEXAryco.dll;toolkit_exports;EXPECTED_EXPORTS"
              "imports of VEXAryco.dll;toolkit_imports;EXPECTED_IMPORTS"
              "exports of VEXAry.dll;base_exports;EXPECTED_BASE_EXPORTS"
              "imports of VEXAry.dll;base_imports;EXPECTED_BASE_IMPORTS")
  list(GET table 0 what)
  list(GET table 1 actual)
  list(GET table 2 list_file)
  expected_symbols(${${list_file}} wanted optional)
  compare("${what}" "${${actual}}" "${wanted}" "${optional}")
endforeach()
