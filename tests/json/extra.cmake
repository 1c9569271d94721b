# A program linked against libqrvqd.so alone, deriving from the exported JSON
# reader and writer: guards the export of their vtables and typeinfo.
add_executable(json_shared_subclass "${CMAKE_CURRENT_SOURCE_DIR}/json/shared_subclass.cpp")
target_link_libraries(json_shared_subclass PRIVATE qrvqd qrvqd_warnings)
add_test(NAME json_shared_subclass COMMAND json_shared_subclass)
