#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the front-end need, then the front-end's npm packages.
# A warm machine spends no time here: packages are checked with dpkg first.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libsodium-dev libssl-dev libargon2-dev libssh-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libicu-dev
  # tests
  libgtest-dev libgmock-dev chromium
  openssh-server openssh-sftp-server openssh-client libpam-pwdfile gnome-keyring dbus dbus-x11
  xvfb xauth libxtst-dev webkit2gtk-driver minisign curl jq
  # local discovery next to the system's own multicast-DNS daemon (netns tests)
  avahi-daemon avahi-utils
  # fuzzing (make fuzz): clang with libFuzzer and the sanitizer runtimes, llvm-cov
  clang libclang-rt-14-dev llvm
  # the C++ format (make format, make lint)
  clang-format
  # relay tests: certificates, network namespaces and a ping across them
  openssl iproute2 iputils-ping
  # front-end
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm from the machine may already be present outside dpkg.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done

if [ "${#filtered[@]}" -gt 0 ]; then
  echo "install-deps: installing ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/frontend/package.json" ]; then
  stamp="$root/frontend/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$root/frontend/package-lock.json" -nt "$stamp" ]; then
    (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
