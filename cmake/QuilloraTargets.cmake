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
# (version.json, the migration folder, the status-item icons in resources/). Executables land in their folder's
# binary directory; one copy step per directory, so that executables linked in
# parallel never copy over each other.
function(quillora_copy_runtime_files target)
    string(MAKE_C_IDENTIFIER "${CMAKE_CURRENT_BINARY_DIR}" folder_id)
    set(copy_target "quillora_runtime_files_${folder_id}")
    if(NOT TARGET ${copy_target})
        add_custom_target(${copy_target}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different
                    "${PROJECT_SOURCE_DIR}/version.json" "${CMAKE_CURRENT_BINARY_DIR}/version.json"
            COMMAND ${CMAKE_COMMAND} -E copy_directory
                    "${PROJECT_SOURCE_DIR}/db/migrations" "${CMAKE_CURRENT_BINARY_DIR}/db/migrations"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/resources"
            COMMAND ${CMAKE_COMMAND} -E copy_if_different
                    "${PROJECT_SOURCE_DIR}/resources/icon.png" "${PROJECT_SOURCE_DIR}/resources/icon_recording.png"
                    "${CMAKE_CURRENT_BINARY_DIR}/resources/"
            VERBATIM)
    endif()
    add_dependencies(${target} ${copy_target})
endfunction()
