# With KOV_STATIC_DEPS the third-party libraries that Debian ships as static
# archives are linked from those archives, fmt is used header-only and the
# C++ runtime is linked statically. kov-mcp then maps five shared objects at
# start instead of a dozen: every command starts in about two thirds of the
# time (see bench/README.md).
option(KOV_STATIC_DEPS "Link third-party libraries from their static archives" ON)
if(NOT KOV_STATIC_DEPS)
  return()
endif()

function(kov_use_archive target name)
  find_library(archive_${name} NAMES lib${name}.a)
  if(NOT archive_${name})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archive_${name}})
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archive_${name}})
    if(configs)
      foreach(config IN LISTS configs)
        set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${archive_${name}})
      endforeach()
    endif()
  endif()
endfunction()

kov_use_archive(SQLite::SQLite3 sqlite3)
kov_use_archive(PkgConfig::RE2 re2)
kov_use_archive(PkgConfig::UTF8PROC utf8proc)
kov_use_archive(yaml-cpp yaml-cpp)
kov_use_archive(OpenSSL::Crypto crypto)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libstdc++> -static-libgcc)
