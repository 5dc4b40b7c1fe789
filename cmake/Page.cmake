# The page: built from ui/ with Vite (or taken as built from PATHMOLE_PAGE_DIR) and embedded in the
# executable as the Brotli-compressed page-file table, the static library `pathmole_page_embedded`.
# Only targets that link that library build the page, so the command-line tools never need Node.js.

set(PATHMOLE_PAGE_DIR "" CACHE PATH
    "A built page folder (index.html, assets/) to embed instead of building ui/")

set(pathmole_page_table ${CMAKE_BINARY_DIR}/generated/page_files_table.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

if(PATHMOLE_PAGE_DIR)
  get_filename_component(pathmole_page_dir "${PATHMOLE_PAGE_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${pathmole_page_dir}")
    message(FATAL_ERROR "PATHMOLE_PAGE_DIR: ${pathmole_page_dir} is not a folder")
  endif()
  # Re-globbed on every build, so a file added to the folder is embedded too.
  file(GLOB_RECURSE pathmole_page_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
       "${pathmole_page_dir}/*")
  set(pathmole_page_comment "Embedding the page from ${pathmole_page_dir}")
else()
  set(pathmole_ui ${PROJECT_SOURCE_DIR}/ui)
  set(pathmole_page_dir ${CMAKE_BINARY_DIR}/page)
  set(pathmole_page_stamp ${CMAKE_BINARY_DIR}/page.stamp)
  set(pathmole_page_inputs ${pathmole_page_stamp})
  set(pathmole_page_comment "Embedding the page")

  find_program(PATHMOLE_NODE node)
  find_program(PATHMOLE_NPM npm)
  file(GLOB_RECURSE pathmole_ui_sources CONFIGURE_DEPENDS "${pathmole_ui}/src/*")
  file(GLOB pathmole_ui_config CONFIGURE_DEPENDS
       "${pathmole_ui}/index.html" "${pathmole_ui}/package.json" "${pathmole_ui}/package-lock.json"
       "${pathmole_ui}/vite.config.*" "${pathmole_ui}/tsconfig*.json")

  # A missing tool or source fails the build of the window only, with the remedy, while
  # everything else still configures and builds.
  set(pathmole_page_problem "")
  if(NOT PATHMOLE_NODE OR NOT PATHMOLE_NPM)
    set(pathmole_page_problem "Node.js (node and npm) is needed to build the page: run tools/setup")
  elseif(NOT EXISTS "${pathmole_ui}/package.json" OR NOT EXISTS "${pathmole_ui}/package-lock.json")
    set(pathmole_page_problem
        "The page's sources (ui/package.json, ui/package-lock.json) are missing: restore them or set PATHMOLE_PAGE_DIR to a built page folder")
  endif()

  if(pathmole_page_problem)
    message(WARNING "${pathmole_page_problem}")
    add_custom_command(OUTPUT ${pathmole_page_stamp}
      COMMAND ${CMAKE_COMMAND} -E echo "${pathmole_page_problem}"
      COMMAND ${CMAKE_COMMAND} -E false
      COMMENT "Building the page"
      VERBATIM)
  else()
    # The stamp lives in node_modules, so deleting node_modules reinstalls the packages; the
    # script skips `npm ci` when npm's own record there is newer than the lock file.
    set(pathmole_npm_stamp ${pathmole_ui}/node_modules/.pathmole-npm-ci.stamp)
    add_custom_command(OUTPUT ${pathmole_npm_stamp}
      COMMAND ${CMAKE_COMMAND} -DNPM=${PATHMOLE_NPM} -DUI=${pathmole_ui}
              -DSTAMP=${pathmole_npm_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake
      DEPENDS ${pathmole_ui}/package.json ${pathmole_ui}/package-lock.json
              ${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake
      COMMENT "Installing the page's npm packages"
      VERBATIM)
    add_custom_command(OUTPUT ${pathmole_page_stamp}
      COMMAND ${PATHMOLE_NPM} run build -- --outDir ${pathmole_page_dir} --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch ${pathmole_page_stamp}
      DEPENDS ${pathmole_npm_stamp} ${pathmole_ui_sources} ${pathmole_ui_config}
              ${CMAKE_BINARY_DIR}/generated/page_inputs.txt
      WORKING_DIRECTORY ${pathmole_ui}
      COMMENT "Building the page (Vite)"
      VERBATIM)
  endif()
endif()

# The list of inputs as a file that changes only when the list does, so removing a file from the
# page also rebuilds it (a shorter list of dependencies alone would not).
list(JOIN pathmole_page_inputs "\n" pathmole_page_input_list)
list(JOIN pathmole_ui_sources "\n" pathmole_ui_source_list)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/page_inputs.txt
     CONTENT "${pathmole_page_input_list}\n${pathmole_ui_source_list}\n" @ONLY)

add_custom_command(OUTPUT ${pathmole_page_table}
  COMMAND embed-page ${pathmole_page_table} ${pathmole_page_dir}
  DEPENDS embed-page ${pathmole_page_inputs} ${CMAKE_BINARY_DIR}/generated/page_inputs.txt
  COMMENT "${pathmole_page_comment}"
  VERBATIM)

add_library(pathmole_page_embedded STATIC ${pathmole_page_table})
target_link_libraries(pathmole_page_embedded PUBLIC pathmole_page_files PRIVATE pathmole_warnings)
