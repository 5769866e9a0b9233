# Page embedding: ambrel-embed-assets turns the page files into a source of brotli
# streams, with the injected scripts and their policy hashes. Re-run whenever a page
# file or a script changes.
function(ambrel_embed_assets out)
  cmake_parse_arguments(ARG "" "DIST;DRAG" "API" ${ARGN})
  file(GLOB page_files CONFIGURE_DEPENDS ${ARG_DIST}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ambrel-embed-assets ${out} --dist ${ARG_DIST} --api ${ARG_API} --drag ${ARG_DRAG}
    DEPENDS ambrel-embed-assets ${page_files} ${ARG_API} ${ARG_DRAG}
    COMMENT "Embedding the page files of ${ARG_DIST}"
    VERBATIM)
endfunction()
