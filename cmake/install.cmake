# What `cmake --install` lays out, the tree every package holds:
#   bin/quorvel                                   the launcher: starts the server, becomes the shell
#   bin/quorvel-shell                             the shell
#   lib/Quorvel/update-helper                     its update client, started when it checks for an update
#   lib/Quorvel/resources/bin/{node,ffmpeg,whisper-cli,audio-capture}
#   lib/Quorvel/resources/runtime/server.mjs      the desktop-runtime server
#   share/applications/fenwold.quorvel.desktop    desktop entry
#   share/icons/hicolor/*/apps/quorvel.{png,svg}  icons
#   share/metainfo/fenwold.quorvel.metainfo.xml   AppStream metainfo
#   share/doc/quorvel/{copyright,changelog.gz}    the shell's own terms and changes
# tools/package/make-packages stages every package with
# `DESTDIR=... cmake --install BUILD --prefix /usr` and adds what depends on
# the package kind (the carried programs' licences, the marker).
#
# The resource directory's programs and the metainfo's release date are
# settled when installing (cmake/install-resources.cmake), so that packaging
# names its programs without configuring the build again: an environment
# variable QUORVEL_RESOURCE_NODE (..._FFMPEG, _WHISPER, _AUDIO_CAPTURE,
# _SERVER) given to `cmake --install` takes the place of the cache setting of
# that name (empty leaves the program out), and SOURCE_DATE_EPOCH, when
# given, is the release date.
#
# The resource directory is lib/Quorvel beside bin/, not GNUInstallDirs'
# LIBDIR: the shell finds it as ../lib/Quorvel from its own folder, and a
# multiarch LIBDIR (lib/x86_64-linux-gnu) would not be there.
include(GNUInstallDirs)

set(_resources lib/${QUORVEL_PRODUCT_NAME}/resources)
set(_packaging ${CMAKE_SOURCE_DIR}/config/packaging)
set(_icons ${CMAKE_SOURCE_DIR}/config/icons)

# The programs of the resource directory, as files; an empty setting leaves
# that program out. Defaults: node at /usr/bin/node, the tools found on PATH.
find_program(_quorvel_default_ffmpeg ffmpeg)
find_program(_quorvel_default_whisper whisper-cli)
find_program(_quorvel_default_audio_capture audio-capture)
foreach(_var default_ffmpeg default_whisper default_audio_capture)
  if(NOT _quorvel_${_var})
    set(_quorvel_${_var} "")
  endif()
endforeach()
set(QUORVEL_RESOURCE_NODE "/usr/bin/node" CACHE FILEPATH "Node.js for the resource directory")
set(QUORVEL_RESOURCE_FFMPEG "${_quorvel_default_ffmpeg}" CACHE FILEPATH "ffmpeg for the resource directory (empty: none)")
set(QUORVEL_RESOURCE_WHISPER "${_quorvel_default_whisper}" CACHE FILEPATH "whisper-cli for the resource directory (empty: none)")
set(QUORVEL_RESOURCE_AUDIO_CAPTURE "${_quorvel_default_audio_capture}" CACHE FILEPATH
    "audio-capture for the resource directory (empty: none)")
set(QUORVEL_RESOURCE_SERVER "${CMAKE_SOURCE_DIR}/runtime/dist/server.mjs" CACHE FILEPATH
    "The desktop-runtime server module")

install(TARGETS quorvel quorvel-shell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvel-update-helper RUNTIME DESTINATION ${QUORVEL_UPDATE_HELPER_DIR})
install(FILES ${_packaging}/${QUORVEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
file(GLOB _sizes RELATIVE ${_icons}/hicolor ${_icons}/hicolor/*x*.png)
foreach(_png ${_sizes})
  string(REGEX REPLACE "\\.png$" "" _size ${_png})
  install(FILES ${_icons}/hicolor/${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps RENAME ${PROJECT_NAME}.png)
endforeach()
install(FILES ${_icons}/128x128@2x.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128@2/apps RENAME ${PROJECT_NAME}.png)
install(FILES ${_icons}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${PROJECT_NAME}.svg)

# The release date of the metainfo when SOURCE_DATE_EPOCH is not given to
# `cmake --install`: the time of the checked-out commit, so that one commit
# always gives the same file (or the configure time outside a checkout).
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_commit_time)
  execute_process(COMMAND date -u -d @${_commit_time} +%F OUTPUT_VARIABLE _release_date OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  string(TIMESTAMP _release_date "%Y-%m-%d" UTC)
endif()

install(CODE "
set(_quorvel_resources \"${_resources}\")
set(_quorvel_NODE \"${QUORVEL_RESOURCE_NODE}\")
set(_quorvel_FFMPEG \"${QUORVEL_RESOURCE_FFMPEG}\")
set(_quorvel_WHISPER \"${QUORVEL_RESOURCE_WHISPER}\")
set(_quorvel_AUDIO_CAPTURE \"${QUORVEL_RESOURCE_AUDIO_CAPTURE}\")
set(_quorvel_SERVER \"${QUORVEL_RESOURCE_SERVER}\")
set(_quorvel_metainfo_in \"${_packaging}/${QUORVEL_APP_ID}.metainfo.xml\")
set(_quorvel_metainfo_out \"${CMAKE_BINARY_DIR}/packaging/${QUORVEL_APP_ID}.metainfo.xml\")
set(_quorvel_metainfo_dir \"${CMAKE_INSTALL_DATADIR}/metainfo\")
set(_quorvel_version \"${PROJECT_VERSION}\")
set(_quorvel_release_date \"${_release_date}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install-resources.cmake)

# Debian's policy for documentation: changelog compressed with gzip -9n (no
# name, no time in the header).
set(_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_packaging}/changelog)
execute_process(COMMAND gzip -9nc ${_packaging}/changelog OUTPUT_FILE ${_changelog_gz} COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${_packaging}/copyright ${_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
