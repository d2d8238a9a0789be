# The player page: ui/ is built by Vite into ui/dist, and its files are Brotli-compressed and
# compiled into orvanteel_lib as the table behind shell::embedded_assets(). The file names carry
# content hashes, so they are listed when the page is built, not when CMake configures.
# ORV_PAGE_ASSETS_DIR embeds a folder of ready page files instead (no Node needed).

find_program(ORV_BROTLI brotli REQUIRED)

set(ORV_PAGE_ASSETS_DIR "" CACHE PATH "Folder of ready page files to embed instead of building ui/")
set(_orv_br_dir ${CMAKE_BINARY_DIR}/page_assets)
set(_orv_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

if(ORV_PAGE_ASSETS_DIR)
  set(_orv_assets_dir ${ORV_PAGE_ASSETS_DIR})
  file(GLOB_RECURSE _orv_page_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${_orv_assets_dir}/*)
  set(_orv_page_build "")
else()
  set(_orv_ui ${CMAKE_SOURCE_DIR}/ui)
  find_program(ORV_NODE node)
  if(NOT ORV_NODE)
    message(FATAL_ERROR "node is missing: run scripts/install-deps (the player page is built with Node 18 or newer)")
  endif()
  if(NOT EXISTS ${_orv_ui}/node_modules/vite/bin/vite.js)
    message(FATAL_ERROR "ui/node_modules is missing: run scripts/install-deps (it runs npm ci in ui/)")
  endif()
  set(_orv_assets_dir ${_orv_ui}/dist)
  file(GLOB_RECURSE _orv_page_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${_orv_ui}/src/* ${_orv_ui}/public/*)
  list(APPEND _orv_page_inputs ${_orv_ui}/index.html ${_orv_ui}/package.json ${_orv_ui}/package-lock.json
       ${_orv_ui}/vite.config.ts ${_orv_ui}/tsconfig.json ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
  # The page carries no version of its own: the program writes its own into the page it serves.
  set(_orv_page_build
    COMMAND ${ORV_NODE} ${_orv_ui}/node_modules/vite/bin/vite.js build --logLevel warn)
endif()

add_custom_command(OUTPUT ${_orv_assets_cpp}
  ${_orv_page_build}
  COMMAND ${CMAKE_COMMAND} -DASSETS_DIR=${_orv_assets_dir} -DBR_DIR=${_orv_br_dir} -DBROTLI=${ORV_BROTLI}
          -DOUTPUT=${_orv_assets_cpp} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${_orv_page_inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
  COMMENT "Building and embedding the player page" VERBATIM)
target_sources(orvanteel_lib PRIVATE ${_orv_assets_cpp})

# The page bridge script, compiled in as text for the local server's /_shim.js.
set(_orv_shim_cpp ${CMAKE_BINARY_DIR}/generated/embedded_shim.cpp)
add_custom_command(OUTPUT ${_orv_shim_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/shim/shim.js -DOUTPUT=${_orv_shim_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_shim.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/shim/shim.js ${CMAKE_SOURCE_DIR}/cmake/embed_shim.cmake
  COMMENT "Embedding shim/shim.js" VERBATIM)
target_sources(orvanteel_lib PRIVATE ${_orv_shim_cpp})
