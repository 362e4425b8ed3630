# Run by `cmake --install` (see cmake/install.cmake, which sets the
# _quorvel_* defaults before this): the programs and the server module of the
# resource directory, and the AppStream metainfo with its release date.

# A program given to the install in the environment takes the place of the
# build's setting; empty leaves it out.
foreach(_tool node:NODE ffmpeg:FFMPEG whisper-cli:WHISPER audio-capture:AUDIO_CAPTURE server.mjs:SERVER)
  string(REPLACE ":" ";" _tool "${_tool}")
  list(GET _tool 0 _name)
  list(GET _tool 1 _var)
  if(DEFINED ENV{QUORVEL_RESOURCE_${_var}})
    set(_file "$ENV{QUORVEL_RESOURCE_${_var}}")
  else()
    set(_file "${_quorvel_${_var}}")
  endif()
  if(NOT _file)
    if(_var STREQUAL "NODE" OR _var STREQUAL "SERVER")
      message(FATAL_ERROR "QUORVEL_RESOURCE_${_var} is empty: the resource directory needs it")
    endif()
    continue()
  endif()
  # The program itself, not a link to it (/usr/bin/node may be one).
  file(REAL_PATH "${_file}" _file)
  if(_var STREQUAL "SERVER")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_quorvel_resources}/runtime" TYPE FILE
         RENAME "${_name}" FILES "${_file}")
  else()
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_quorvel_resources}/bin" TYPE PROGRAM
         RENAME "${_name}" FILES "${_file}")
  endif()
endforeach()

# string(TIMESTAMP) is SOURCE_DATE_EPOCH's date when that is set.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP DATE "%Y-%m-%d" UTC)
else()
  set(DATE "${_quorvel_release_date}")
endif()
set(VERSION "${_quorvel_version}")
configure_file("${_quorvel_metainfo_in}" "${_quorvel_metainfo_out}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_quorvel_metainfo_dir}" TYPE FILE FILES "${_quorvel_metainfo_out}")
