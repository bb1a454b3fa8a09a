# voxt_asset_bundle(TARGET DIR <folder> KIND built|fallback|test)
# A static library defining voxt::shell::embedded_page() with every file under <folder>,
# embedded with the assembler's .incbin (fast for large bundles; ccache does not cache such
# objects, so a changed file always reaches the program). New files re-run the configure step.
function(voxt_asset_bundle target)
  cmake_parse_arguments(ARG "" "DIR;KIND" "" ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${ARG_DIR}/*")
  list(SORT files)
  set(symbols "")
  set(entries "")
  set(blobs "")
  set(index 0)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${ARG_DIR}" "${file}")
    if(relative MATCHES "[\"\\\\]" OR file MATCHES "[\"\\\\]")
      message(FATAL_ERROR "asset path with a quote or backslash: ${file}")
    endif()
    set(symbol "voxt_asset_${target}_${index}")
    string(APPEND blobs "    \".globl ${symbol}\\n.balign 16\\n${symbol}:\\n.incbin \\\"${file}\\\"\\n\"\n")
    string(APPEND blobs "    \".globl ${symbol}_end\\n${symbol}_end:\\n\"\n")
    string(APPEND symbols "extern \"C\" const std::uint8_t ${symbol}[];\nextern \"C\" const std::uint8_t ${symbol}_end[];\n")
    string(APPEND entries "    {\"/${relative}\", {${symbol}, static_cast<std::size_t>(${symbol}_end - ${symbol})}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "no page files under ${ARG_DIR}")
  endif()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [=[
// Generated from @ARG_DIR@: do not edit.
#include <cstddef>
#include <cstdint>

#include "voxt_shell/assets.hpp"

asm(".section .rodata\n"
@blobs@    ".previous\n");

@symbols@
namespace voxt::shell {
namespace {
const Asset kFiles[] = {
@entries@};
const AssetTable kTable{kFiles, PageKind::@ARG_KIND@};
}  // namespace

const AssetTable& embedded_page() {
  return kTable;
}
}  // namespace voxt::shell
]=])
  add_library(${target} STATIC "${source}")
  target_link_libraries(${target} PUBLIC voxt_shell)
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()
