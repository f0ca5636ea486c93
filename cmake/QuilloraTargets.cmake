# Shared settings for every target of the project.

# Warnings for our own code; third-party headers come in as SYSTEM includes.
function(quillora_target_defaults target)
    # Designated initialisers that leave fields at their defaults are how records are made.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# quillora_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(quillora_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    quillora_target_defaults(${name})
endfunction()

# Files that must sit beside every executable that reads them at run time
# (version.json, the migration folder).
function(quillora_copy_runtime_files target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
                "${PROJECT_SOURCE_DIR}/version.json" "$<TARGET_FILE_DIR:${target}>/version.json"
        COMMAND ${CMAKE_COMMAND} -E copy_directory
                "${PROJECT_SOURCE_DIR}/db/migrations" "$<TARGET_FILE_DIR:${target}>/db/migrations"
        VERBATIM)
endfunction()
