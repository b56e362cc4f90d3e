# The embedded archive: at build time bundle/ (plus fonts converted to WOFF2 from Debian's
# font packages and their licence texts) is zipped deterministically and linked into the
# server's read-only data. The build identifier is the first 16 hexadecimal digits of the
# archive's SHA-256, so a changed archive always unpacks afresh.
#
#   kestu_embed_bundle(<target>)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(KESTU_WOFF2_COMPRESS woff2_compress)
if(NOT KESTU_WOFF2_COMPRESS)
  message(FATAL_ERROR "woff2_compress is missing: run scripts/setup (Debian package woff2)")
endif()

set(KESTU_BUNDLE_SOURCE ${PROJECT_SOURCE_DIR}/bundle)
set(KESTU_BUNDLE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/bundle_zip.py)

# Font families of the theme packs: SOURCE=DESTINATION inside the archive.
set(KESTU_BUNDLE_FONTS
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Regular.otf=packs/fantasy/fonts/EBGaramond-Regular.woff2
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Italic.otf=packs/fantasy/fonts/EBGaramond-Italic.woff2
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf=packs/fantasy/fonts/EBGaramond-Bold.woff2
  /usr/share/fonts/opentype/jura/Jura-Light.otf=packs/scifi/fonts/Jura-Light.woff2
  /usr/share/fonts/opentype/jura/Jura-Regular.otf=packs/scifi/fonts/Jura-Regular.woff2
  /usr/share/fonts/opentype/jura/Jura-Bold.otf=packs/scifi/fonts/Jura-Bold.woff2)
# Each family's licence text, beside its fonts.
set(KESTU_BUNDLE_FILES
  /usr/share/doc/fonts-ebgaramond/copyright=packs/fantasy/fonts/EBGaramond-LICENSE.txt
  /usr/share/doc/fonts-jura/copyright=packs/scifi/fonts/Jura-LICENSE.txt)

set(kestu_bundle_args --source ${KESTU_BUNDLE_SOURCE} --woff2 ${KESTU_WOFF2_COMPRESS})
set(kestu_bundle_inputs ${KESTU_BUNDLE_SCRIPT})
foreach(kind font file)
  string(TOUPPER ${kind} upper)
  foreach(pair IN LISTS KESTU_BUNDLE_${upper}S)
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 source)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${source} is missing: run scripts/setup (fonts-ebgaramond, fonts-jura)")
    endif()
    list(APPEND kestu_bundle_args --${kind} ${pair})
    list(APPEND kestu_bundle_inputs ${source})
  endforeach()
endforeach()

file(GLOB_RECURSE kestu_bundle_content CONFIGURE_DEPENDS ${KESTU_BUNDLE_SOURCE}/*)

function(kestu_embed_bundle target)
  set(zip ${CMAKE_CURRENT_BINARY_DIR}/kestu_bundle.zip)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/kestu_bundle_data.cpp)
  add_custom_command(
    OUTPUT ${zip} ${source}
    COMMAND Python3::Interpreter ${KESTU_BUNDLE_SCRIPT} ${kestu_bundle_args} --zip ${zip} --cpp ${source}
    DEPENDS ${kestu_bundle_content} ${kestu_bundle_inputs}
    COMMENT "Zipping bundle/ into the embedded archive"
    VERBATIM)
  set_source_files_properties(${source} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${zip})
  target_sources(${target} PRIVATE ${source})

  add_test(NAME kestu_bundle_deterministic
    COMMAND Python3::Interpreter ${KESTU_BUNDLE_SCRIPT} --self-test ${kestu_bundle_args})
endfunction()
