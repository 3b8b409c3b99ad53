# Every outside library, found once, as targets the subsystem libraries link.
# Libraries without CMake or pkg-config files are found by header and library name.

set(CMAKE_AUTOMOC OFF)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
add_library(qev::ffmpeg ALIAS PkgConfig::FFMPEG)

pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(qev::pulse ALIAS PkgConfig::PULSE)

pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm xcb-xfixes xcb-ewmh xcb-icccm)
add_library(qev::xcb ALIAS PkgConfig::XCB)

pkg_check_modules(V4L2 REQUIRED IMPORTED_TARGET libv4l2)
add_library(qev::v4l2 ALIAS PkgConfig::V4L2)

pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
add_library(qev::udev ALIAS PkgConfig::UDEV)

# libjpeg-turbo decodes the cameras' Motion JPEG.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
add_library(qev::jpeg ALIAS PkgConfig::LIBJPEG)

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
add_library(qev_yuv INTERFACE)
target_include_directories(qev_yuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(qev_yuv INTERFACE ${LIBYUV_LIBRARY})
add_library(qev::yuv ALIAS qev_yuv)

# XNNPACK runs the person segmenter's network (Debian's build of 2022; its header needs
# pthreadpool's).
find_path(XNNPACK_INCLUDE_DIR xnnpack.h REQUIRED)
find_path(PTHREADPOOL_INCLUDE_DIR pthreadpool.h REQUIRED)
find_library(XNNPACK_LIBRARY NAMES XNNPACK REQUIRED)
add_library(qev_xnnpack INTERFACE)
target_include_directories(qev_xnnpack SYSTEM INTERFACE ${XNNPACK_INCLUDE_DIR} ${PTHREADPOOL_INCLUDE_DIR})
target_link_libraries(qev_xnnpack INTERFACE ${XNNPACK_LIBRARY})
add_library(qev::xnnpack ALIAS qev_xnnpack)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qev_asio INTERFACE)
target_include_directories(qev_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks parts of its configuration from macros the standard library defines, so a file that
# includes asio before any standard header would compile it differently from the rest (one file
# allocating handler memory with aligned_alloc, another freeing it with operator delete). Every
# switch that depends on the include order is fixed here, once, for every file that links asio.
# glibc always provides aligned_alloc.
target_compile_definitions(qev_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(qev_asio INTERFACE Threads::Threads)
add_library(qev::asio ALIAS qev_asio)

# Installed data (sample art, models) is looked up beside the executable first.
set(QEV_DATA_DIR_NAME "share/qev-recorder")

# The system speech recogniser for the editor's transcription (Debian: libpocketsphinx-dev).
# Found by header and library name: Debian's pocketsphinx.pc names an include folder that the
# package does not ship.
find_path(SPHINX_INCLUDE_DIR pocketsphinx.h PATH_SUFFIXES pocketsphinx REQUIRED)
find_path(SPHINXBASE_INCLUDE_DIR sphinxbase/cmd_ln.h PATH_SUFFIXES x86_64-linux-gnu aarch64-linux-gnu REQUIRED)
find_library(SPHINX_LIBRARY NAMES pocketsphinx REQUIRED)
find_library(SPHINXBASE_LIBRARY NAMES sphinxbase REQUIRED)
add_library(qev_sphinx INTERFACE)
target_include_directories(qev_sphinx SYSTEM INTERFACE ${SPHINX_INCLUDE_DIR} ${SPHINXBASE_INCLUDE_DIR}
                                                        ${SPHINXBASE_INCLUDE_DIR}/sphinxbase)
target_link_libraries(qev_sphinx INTERFACE ${SPHINX_LIBRARY} ${SPHINXBASE_LIBRARY})
add_library(qev::sphinx ALIAS qev_sphinx)

# whisper.cpp, the runner of the editor's speech model: built once per machine outside the
# source tree by tools/install-whisper, which tools/build asks for the folder.
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(QEV_USER_CACHE "$ENV{XDG_CACHE_HOME}")
else()
  set(QEV_USER_CACHE "$ENV{HOME}/.cache")
endif()
set(QEV_WHISPER_DIR "${QEV_USER_CACHE}/qev-recorder/whisper.cpp-1.9.1" CACHE PATH
    "Install folder of whisper.cpp 1.9.1 (tools/install-whisper --print-dir)")
# (its version file is not named for find_package's check: the config sets WHISPER_VERSION)
list(APPEND CMAKE_PREFIX_PATH "${QEV_WHISPER_DIR}")
find_package(whisper CONFIG PATHS "${QEV_WHISPER_DIR}" NO_DEFAULT_PATH)
if(NOT whisper_FOUND OR NOT WHISPER_VERSION VERSION_EQUAL 1.9.1)
  message(FATAL_ERROR "whisper.cpp 1.9.1 not found in QEV_WHISPER_DIR=${QEV_WHISPER_DIR}: run tools/install-whisper")
endif()
