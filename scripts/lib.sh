# Helpers shared by scripts/run and scripts/test (sourced, not run).

# Debian packages the build needs.
BUILD_PACKAGES=(g++ cmake make pkg-config libboost-dev libcurl4-openssl-dev libssl-dev libpq-dev libmariadb-dev
                nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libsystemd-dev libcrypt-dev)
# What scripts/package needs beyond the build: the package tools and their checks.
PACKAGE_PACKAGES=(dpkg-dev fakeroot lintian systemd adduser)
# Servers the tests start on loopback (pgbouncer: the connection pooler some
# tests and a drill put in front of PostgreSQL).
TEST_SERVER_PACKAGES=(postgresql-15 mariadb-server-core mariadb-client-core pgbouncer)
# The OpenAPI 3.0 validator the HIS API description is checked with (it ships
# the OpenAPI 3.0 schema, so nothing is fetched at test time).
OPENAPI_TEST_PACKAGES=(libjson-validator-perl libyaml-libyaml-perl)
# Tools some tests run: promtool (package prometheus) checks the /metrics
# exposition, systemd-analyze verifies the service units.
TEST_TOOL_PACKAGES=(prometheus systemd)

# The browser the console's tests drive (ctest label "browser"): Debian's
# Chromium, its WebDriver and the Python bindings for it.
BROWSER_TEST_PACKAGES=(chromium chromium-driver python3-selenium)

log() { printf '==> %s\n' "$*" >&2; }

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet; quick when
# everything is present.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# cmake options every build takes:
# - ccache in front of the compiler when the machine has it (a rebuild after a
#   small change, or in a second checkout, then takes seconds);
# - a unity build (CMake joins up to eight sources of a target into one
#   compilation, so the large headers every file includes are read and their
#   templates compiled once for eight): about half the time of a build from
#   scratch. TAVRIN_UNITY_BUILD=OFF compiles file by file. A plain
#   `cmake -B …` by hand compiles file by file too, and so does the fuzz build,
#   which proves that every library source compiles on its own;
# - debug information reduced to lines (-g1): what a sanitizer report, a
#   backtrace or a profile needs, at two thirds of the compile time of full
#   debug information. Set CMAKE options of your own after these to change it.
cmake_common_options() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
  echo "-DCMAKE_UNITY_BUILD=${TAVRIN_UNITY_BUILD:-ON} -DCMAKE_UNITY_BUILD_BATCH_SIZE=8"
}

# build_project SOURCE_DIR BUILD_DIR [cmake options...]
build_project() {
  local src=$1 build=$2
  shift 2
  log "building in $build"
  # shellcheck disable=SC2046
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    $(cmake_common_options) "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

# A TCP port on loopback that nothing listens on right now.
free_port() {
  local port
  while true; do
    # Below the kernel's ephemeral range (32768 and up), where outgoing
    # connections could take the port before the program binds it.
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# start_postgres DIR: a throwaway PostgreSQL 15 in DIR on a free loopback port.
# Sets TEST_PG_URL (superuser "postgres", no password) and PG_STOP_CMD.
start_postgres() {
  local dir=$1 port bin=/usr/lib/postgresql/15/bin
  port=$(free_port)
  mkdir -p "$dir"
  chmod 755 "$dir"
  local as=()
  if [ "$(id -u)" = 0 ]; then
    # initdb refuses to run as root.
    chown postgres "$dir"
    as=(runuser -u postgres --)
  fi
  "${as[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; return 1; }
  "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -o \
    "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c fsync=off" start >/dev/null \
    || { cat "$dir/postgres.log" >&2; return 1; }
  TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres?sslmode=disable&connect_timeout=5"
  PG_STOP_CMD="${as[*]} $bin/pg_ctl -D $dir/data -m fast -w stop"
  export TEST_PG_URL
  log "PostgreSQL on 127.0.0.1:$port"
}

# start_mariadb DIR: a throwaway MariaDB in DIR on a free loopback port. Like
# the PostgreSQL above (fsync=off), it does not flush its log at every commit:
# nothing it holds needs to survive a crash of the machine.
# Sets TEST_MYSQL_PORT, TEST_MYSQL_DSN (root, no password) and MYSQL_PID_FILE,
# and TEST_MYSQL_DATADIR_TEMPLATE: a clean copy of the data folder, from which
# the tests' private servers start (a copy is much quicker than an install).
start_mariadb() {
  local dir=$1 port user
  port=$(free_port)
  user=$(id -un)
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user="$user" --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  cp -a "$dir/data" "$dir/clean-data"
  TEST_MYSQL_DATADIR_TEMPLATE="$dir/clean-data"
  export TEST_MYSQL_DATADIR_TEMPLATE
  mariadbd --no-defaults --user="$user" --datadir="$dir/data" --port="$port" --bind-address=127.0.0.1 \
    --socket="$dir/mysql.sock" --pid-file="$dir/mysql.pid" --innodb-flush-log-at-trx-commit=2 \
    >"$dir/mariadb.log" 2>&1 &
  local i
  for i in $(seq 1 100); do
    if mariadb -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  mariadb -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' >/dev/null 2>&1 || { cat "$dir/mariadb.log" >&2; return 1; }
  MYSQL_PID_FILE="$dir/mysql.pid"
  TEST_MYSQL_PORT=$port
  TEST_MYSQL_DSN="root@tcp(127.0.0.1:$port)/"
  export TEST_MYSQL_PORT TEST_MYSQL_DSN
  log "MariaDB on 127.0.0.1:$port"
}

stop_postgres() {
  [ -n "${PG_STOP_CMD:-}" ] && $PG_STOP_CMD >/dev/null 2>&1 || true
  PG_STOP_CMD=
}

stop_mariadb() {
  if [ -n "${MYSQL_PID_FILE:-}" ] && [ -f "$MYSQL_PID_FILE" ]; then
    local pid i
    pid=$(cat "$MYSQL_PID_FILE")
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  MYSQL_PID_FILE=
}

# build_sanitized SOURCE_DIR BUILD_DIR SANITIZERS [cmake --build options...]:
# a test build instrumented by GCC's sanitizers ("address,undefined" or
# "thread"), optimised lightly so that the suite's time-outs still hold and the
# reports keep their lines. Undefined behaviour stops the program like any
# other report.
build_sanitized() {
  local src=$1 build=$2 sanitizers=$3
  shift 3
  local flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=$sanitizers"
  case $sanitizers in *undefined*) flags+=" -fno-sanitize-recover=undefined" ;; esac
  log "building in $build (sanitizers: $sanitizers)"
  # shellcheck disable=SC2046
  # Debug's own flags (-g) would come after these and undo -g1.
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DTAVRIN_BUILD_TESTS=ON \
    -DTAVRIN_BUILD_BENCH=OFF $(cmake_common_options) \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" >/dev/null
  cmake --build "$build" -j "$(nproc)" "$@"
}

# Node for the real FHIR R4 server the tests run against
# (tests/peers/fhir-server): Debian's nodejs and npm when either is missing;
# an installed node (Debian's 18, or a newer build that brings its own npm) is
# left alone.
ensure_node() {
  local missing=()
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] || ensure_packages "${missing[@]}"
  local major
  major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$major" -lt 18 ]; then
    log "node $(node --version) is too old for the test FHIR server (18 or newer)"
    return 1
  fi
}

# install_fhir_peer SOURCE_DIR BUILD_DIR: the test FHIR server in
# BUILD_DIR/fhir-server (never in the source tree), its packages installed there by npm ci from the
# committed lock file (through npm's cache; skipped when that lock file is
# already installed), its R4 schema validators compiled once. Exports
# TEST_FHIR_SERVER, the server.js the tests start.
install_fhir_peer() {
  local src=$1/tests/peers/fhir-server dest=$2/fhir-server
  ensure_node
  mkdir -p "$dest"
  cp "$src/package.json" "$src/package-lock.json" "$src/server.js" "$src/schema.js" "$dest/"
  local stamp="$dest/node_modules/.installed-lock"
  if ! { [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json"; }; then
    log "installing the test FHIR server in $dest (npm ci)"
    rm -f "$dest/r4-schema-validators.js"
    (cd "$dest" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null)
    cp "$src/package-lock.json" "$stamp"
  fi
  if [ ! -f "$dest/r4-schema-validators.js" ]; then
    log "compiling the R4 JSON schema for the test FHIR server"
    (cd "$dest" && node -e "require('./schema.js')")
  fi
  TEST_FHIR_SERVER="$dest/server.js"
  export TEST_FHIR_SERVER
}
