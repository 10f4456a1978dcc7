# kov_embed(<target> <name> <file>): links the bytes of <file> into <target>
# through an assembler .incbin, so nothing is read at run time. The data is
# reachable as kov::assets::<name>() declared in the generated header
# "assets/<name>.hpp".
function(kov_embed target name file)
  set(out ${CMAKE_BINARY_DIR}/generated/assets)
  file(MAKE_DIRECTORY ${out})
  set(asm ${out}/${name}.S)
  file(WRITE ${asm}.in
"    .section .rodata
    .global kov_asset_${name}_begin
    .global kov_asset_${name}_end
    .balign 64
kov_asset_${name}_begin:
    .incbin \"${file}\"
kov_asset_${name}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  file(WRITE ${out}/${name}.hpp.in
"#pragma once
#include <string_view>
extern \"C\" const char kov_asset_${name}_begin[];
extern \"C\" const char kov_asset_${name}_end[];
namespace kov::assets {
inline std::string_view ${name}() {
    return std::string_view(kov_asset_${name}_begin,
                            static_cast<size_t>(kov_asset_${name}_end - kov_asset_${name}_begin));
}
}  // namespace kov::assets
")
  configure_file(${out}/${name}.hpp.in ${out}/${name}.hpp COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
