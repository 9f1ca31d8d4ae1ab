# Compares the toolkit's dynamic symbol table with the checked-in lists:
#  - EXPECTED_EXPORTS: every symbol the toolkit defines for other modules;
#  - EXPECTED_BASE_IMPORTS: every symbol it takes from the base library;
#  - EXPECTED_BASE_EXPORTS: every symbol the base library defines for others.
# Also checks that the toolkit has no static initialisers of its own, since
# loading the module must run nothing of the toolkit's.
# Usage: cmake -DTOOLKIT=... -DBASE=... -DEXPECTED_EXPORTS=... -DEXPECTED_BASE_IMPORTS=...
#              -DEXPECTED_BASE_EXPORTS=... -DNM=nm -P check_symbols.cmake
cmake_minimum_required(VERSION 3.25)

function(dynamic_symbols library filter out)
  execute_process(COMMAND ${NM} -D ${filter} ${library}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${filter} ${library} failed")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>" for definitions, "<type> <name>" for imports.
    if(line MATCHES "^ *([0-9a-fA-F]+ +)?([A-Za-z]) +([^ ]+)$")
      set(type "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      if(type STREQUAL "A")
        continue()  # a version node, not a symbol
      endif()
      if(CMAKE_MATCH_3 MATCHES "^__odr_asan")
        continue()  # AddressSanitizer's marker beside an exported global
      endif()
      string(REGEX REPLACE "@.*$" "" name "${name}")
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/symbol_lists.cmake)

dynamic_symbols(${TOOLKIT} --defined-only exports)
expected_symbols(${EXPECTED_EXPORTS} expected_exports optional_exports)
compare("exports of the toolkit" "${exports}" "${expected_exports}" "${optional_exports}")

dynamic_symbols(${TOOLKIT} --undefined-only imports)
dynamic_symbols(${BASE} --defined-only base_exports)
expected_symbols(${EXPECTED_BASE_EXPORTS} expected_base_exports optional_base_exports)
compare("exports of the base library" "${base_exports}" "${expected_base_exports}"
        "${optional_base_exports}")
set(base_imports "")
foreach(name IN LISTS imports)
  if(name IN_LIST base_exports)
    list(APPEND base_imports "${name}")
  endif()
endforeach()
expected_symbols(${EXPECTED_BASE_IMPORTS} expected_base_imports optional_base_imports)
compare("imports from the base library" "${base_imports}" "${expected_base_imports}"
        "${optional_base_imports}")

execute_process(COMMAND ${NM} ${TOOLKIT} OUTPUT_VARIABLE all_symbols RESULT_VARIABLE result)
if(result EQUAL 0 AND all_symbols MATCHES "_GLOBAL__sub_I_[^\n]*")
  message(SEND_ERROR "the toolkit has a static initialiser: ${CMAKE_MATCH_0}")
endif()
