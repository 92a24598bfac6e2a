# nerelio_test_paths(target name value [name value ...]): the paths a test or benchmark program
# starts or reads (programs and libraries of this build, files of the source tree), compiled into
# one generated source of the program's own and read through tests/support/TestPaths.h. In
# compile definitions they would be part of every source's command line, and every source would
# miss the compiler cache in a clone in another folder.
function(nerelio_test_paths target)
  set(content "#include \"TestPaths.h\"\n\nnamespace TestPaths {\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND content "const char* const ${name} = \"${value}\";\n")
  endwhile()
  string(APPEND content "}  // namespace TestPaths\n")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "${content}")
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endfunction()
