#!/usr/bin/env bash
# Sets up a Debian 12 machine and builds Quorvane.
#   tools/run.sh demo   install, build and run the demo conference
#   tools/run.sh test   install, build and run every test (release and sanitizer builds)
# Idempotent: packages are installed only when missing, builds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev robin-map-dev libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
  libmysofa-dev libsoxr-dev nettle-dev libsndfile1-dev alsa-utils
  juce-modules-source libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev
  libxcursor-dev libasound2-dev libpng-dev libjpeg-dev zlib1g-dev lilv-utils
  libwebrtc-audio-processing-dev libspeexdsp-dev)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

JOBS=$(nproc)

# Runs one step and prints its wall and CPU time (user and system time of
# everything it started), so a slow CI run shows where the time went.
phase() {  # name, command...
  local name=$1; shift
  local TIMEFORMAT="[time] $name: %1R s wall, %1U s user, %1S s sys"
  time "$@"
}

configure_build() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {  # dir, extra ctest arguments...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure "$@"
}

# Installs a build into a temporary prefix and builds and runs two small
# programs against that prefix alone: a C program through pkg-config and a
# C++ program through find_package(Quorvane).
check_install() {  # build dir
  local dir=$1 prefix pc
  prefix=$(mktemp -d)
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  pc=$(dirname "$(find "$prefix" -name quorvane.pc)")
  cc -std=c11 -Wall -Werror tests/install/consumer.c \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quorvane) -lm -o "$prefix/consumer_c"
  LD_LIBRARY_PATH="$pc/.." "$prefix/consumer_c"
  cmake -S tests/install -B "$prefix/consumer_cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$prefix/consumer_cpp" >/dev/null
  "$prefix/consumer_cpp/quorvane_consumer"
  rm -rf "$prefix"
}

case "${1:-}" in
  demo)
    install_packages
    configure_build build/demo -DCMAKE_BUILD_TYPE=Release -DQVN_BUILD_TESTS=OFF -DQVN_BUILD_BENCH=OFF
    mkdir -p build/demo/output
    ./build/demo/examples/quorvane_demo build/demo/output
    ;;
  test)
    phase "package install" install_packages
    phase "release build" configure_build build/release -DCMAKE_BUILD_TYPE=Release -DQVN_BUILD_PLUGIN=ON
    phase "release tests" run_ctest build/release
    phase "install check" check_install build/release
    # Sanitizer builds carry line tables only (-g1): enough for file and line
    # in every report, at a fraction of the compile time of full debug
    # information.
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    phase "asan build" configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQVN_SANITIZE=address,undefined -DQVN_SANITIZE_DEBUG_INFO=-g1 \
      -DQVN_BUILD_BENCH=OFF -DQVN_BUILD_EXAMPLES=OFF -DQVN_BUILD_PLUGIN=ON
    phase "asan tests" run_ctest build/asan
    # The fuzz targets, each for 30 seconds under ASan and UBSan, built
    # with clang against an engine-only configuration.
    phase "fuzz build" configure_build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DQVN_SANITIZE=address,undefined -DQVN_FUZZ=ON -DQVN_SANITIZE_DEBUG_INFO=-g1 \
      -DQVN_FUZZ_SECONDS=30 \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQVN_BUILD_TESTS=OFF -DQVN_BUILD_BENCH=OFF -DQVN_BUILD_EXAMPLES=OFF
    phase "fuzz runs" run_ctest build/fuzz -L fuzz
    # Concurrency tests again under ThreadSanitizer (the build holds only them).
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    phase "tsan build" configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQVN_SANITIZE=thread -DQVN_SANITIZE_DEBUG_INFO=-g1 \
      -DQVN_BUILD_BENCH=OFF -DQVN_BUILD_EXAMPLES=OFF
    phase "tsan tests" run_ctest build/tsan
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
