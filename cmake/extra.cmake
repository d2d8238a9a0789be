# The player page's files, Brotli-compressed at build time and compiled into orvanteel_lib as
# the table behind shell::embedded_assets(). The built page (ui/dist) is taken when it exists,
# otherwise the stand-in page (ui/standin); ORV_PAGE_ASSETS_DIR picks another folder.

find_program(ORV_BROTLI brotli REQUIRED)

set(ORV_PAGE_ASSETS_DIR "" CACHE PATH "Folder of the page files to embed (default: ui/dist, else ui/standin)")
if(ORV_PAGE_ASSETS_DIR)
  set(_orv_assets_dir ${ORV_PAGE_ASSETS_DIR})
elseif(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
  set(_orv_assets_dir ${CMAKE_SOURCE_DIR}/ui/dist)
else()
  set(_orv_assets_dir ${CMAKE_SOURCE_DIR}/ui/standin)
endif()

file(GLOB_RECURSE _orv_asset_files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${_orv_assets_dir}
  ${_orv_assets_dir}/*)
list(SORT _orv_asset_files)

set(_orv_br_dir ${CMAKE_BINARY_DIR}/page_assets)
set(_orv_br_files "")
foreach(rel ${_orv_asset_files})
  set(br ${_orv_br_dir}/${rel}.br)
  get_filename_component(br_dir ${br} DIRECTORY)
  add_custom_command(OUTPUT ${br}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${br_dir}
    COMMAND ${ORV_BROTLI} -q 11 -f -o ${br} ${_orv_assets_dir}/${rel}
    DEPENDS ${_orv_assets_dir}/${rel}
    COMMENT "Compressing page asset ${rel}" VERBATIM)
  list(APPEND _orv_br_files ${br})
endforeach()

string(REPLACE ";" "|" _orv_asset_list "${_orv_asset_files}")
set(_orv_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(OUTPUT ${_orv_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DBR_DIR=${_orv_br_dir} -DFILES=${_orv_asset_list} -DOUTPUT=${_orv_assets_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${_orv_br_files} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding ${_orv_assets_dir}" VERBATIM)
target_sources(orvanteel_lib PRIVATE ${_orv_assets_cpp})

# The page bridge script, compiled in as text for the local server's /_shim.js.
set(_orv_shim_cpp ${CMAKE_BINARY_DIR}/generated/embedded_shim.cpp)
add_custom_command(OUTPUT ${_orv_shim_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/shim/shim.js -DOUTPUT=${_orv_shim_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_shim.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/shim/shim.js ${CMAKE_SOURCE_DIR}/cmake/embed_shim.cmake
  COMMENT "Embedding shim/shim.js" VERBATIM)
target_sources(orvanteel_lib PRIVATE ${_orv_shim_cpp})
