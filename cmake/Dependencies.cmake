# Every third-party dependency, found once. scripts/setup installs the application's;
# `scripts/setup --tests` adds GoogleTest and Google Benchmark, without which the tests and
# benchmarks are left out of the build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(GTest QUIET)
find_package(benchmark QUIET)
include(GoogleTest)

# Python with onnx and numpy for the generated model fixtures; Debian's interpreter,
# since the default python3 on PATH may be another one without them.
set(HARKWELL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter with onnx and numpy")

# ONNX Runtime: a system installation if there is one, else the copy scripts/setup fetched.
# Its headers only: the library is loaded when a model first runs (platform/ort/env.h), so
# starts that run none, and the first page, go without it.
find_package(onnxruntime QUIET)
add_library(harkwell_onnxruntime INTERFACE)
if(TARGET onnxruntime::onnxruntime)
  target_include_directories(harkwell_onnxruntime INTERFACE
    $<TARGET_PROPERTY:onnxruntime::onnxruntime,INTERFACE_INCLUDE_DIRECTORIES>)
  set(HARKWELL_ONNXRUNTIME_LIBRARY $<TARGET_FILE:onnxruntime::onnxruntime>)
  set(HARKWELL_ONNXRUNTIME_SONAME $<TARGET_SONAME_FILE_NAME:onnxruntime::onnxruntime>)
else()
  set(ORT_ROOT ${CMAKE_SOURCE_DIR}/.deps/onnxruntime)
  if(NOT EXISTS ${ORT_ROOT}/lib/libonnxruntime.so.1 OR NOT EXISTS ${ORT_ROOT}/include/onnxruntime_cxx_api.h)
    message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup first")
  endif()
  target_include_directories(harkwell_onnxruntime INTERFACE ${ORT_ROOT}/include)
  set(HARKWELL_ONNXRUNTIME_LIBRARY ${ORT_ROOT}/lib/libonnxruntime.so.1)
  set(HARKWELL_ONNXRUNTIME_SONAME libonnxruntime.so.1)
endif()
target_compile_definitions(harkwell_onnxruntime INTERFACE ORT_API_MANUAL_INIT)
target_link_libraries(harkwell_onnxruntime INTERFACE ${CMAKE_DL_LIBS})
add_library(harkwell::onnxruntime ALIAS harkwell_onnxruntime)

# Standalone Asio (header only) for the asynchronous runtime.
add_library(harkwell_asio INTERFACE)
target_compile_definitions(harkwell_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(harkwell_asio INTERFACE Threads::Threads)
add_library(harkwell::asio ALIAS harkwell_asio)

# pkg-config modules, each as PkgConfig::<NAME>.
foreach(pair
    FFTW3F:fftw3f SOXR:soxr WEBRTC_AP:webrtc-audio-processing ONIG:oniguruma
    PULSE:libpulse PULSE_SIMPLE:libpulse-simple SNDFILE:sndfile
    SQLITE3:sqlite3 CURL:libcurl LIBARCHIVE:libarchive ZLIB:zlib BROTLIDEC:libbrotlidec BROTLIENC:libbrotlienc ZSTD:libzstd
    GTK3:gtk+-3.0 WEBKIT:webkit2gtk-4.1 SOUP:libsoup-3.0 APPINDICATOR:ayatana-appindicator3-0.1
    LIBNOTIFY:libnotify ICU_UC:icu-uc)
  string(REPLACE ":" ";" kv ${pair})
  list(GET kv 0 var)
  list(GET kv 1 module)
  pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${module})
endforeach()
