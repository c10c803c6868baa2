# Embeds the setup page's style sheet and scripts (src/setup_page/assets/)
# into the tallywick library as C++ strings, regenerated when a file changes.
# Included from the top-level CMakeLists.txt after the tallywick target, so
# that the generating rule lives in the same directory as the target.
set(TALLYWICK_ASSET_DIR ${CMAKE_CURRENT_LIST_DIR}/assets)
# file=constant pairs; the constants are declared in assets.h.
set(TALLYWICK_ASSETS "page.css=kPageCss,home.js=kHomeJs,preview.js=kPreviewJs,connection.js=kConnectionJs,s7.js=kS7Js,tags.js=kTagsJs,live.js=kLiveJs,confirm.js=kConfirmJs,pick.js=kPickJs")
set(TALLYWICK_ASSETS_CC ${CMAKE_BINARY_DIR}/generated/setup_page_assets.cc)

string(REPLACE "," ";" _tw_asset_items "${TALLYWICK_ASSETS}")
set(_tw_asset_files)
foreach(_tw_item ${_tw_asset_items})
  string(REGEX REPLACE "=.*" "" _tw_file "${_tw_item}")
  list(APPEND _tw_asset_files ${TALLYWICK_ASSET_DIR}/${_tw_file})
endforeach()

add_custom_command(
  OUTPUT ${TALLYWICK_ASSETS_CC}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${TALLYWICK_ASSET_DIR} -DASSETS=${TALLYWICK_ASSETS}
          -DOUTPUT=${TALLYWICK_ASSETS_CC} -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${_tw_asset_files} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the setup page assets"
  VERBATIM)
target_sources(tallywick PRIVATE ${TALLYWICK_ASSETS_CC})
