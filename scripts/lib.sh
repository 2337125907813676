# Shared by the scripts: where things are and how packages get installed.
ORV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ORV_BUILD_ROOT="${ORV_BUILD_ROOT:-$ORV_ROOT/build}"
ORV_JOBS="${ORV_JOBS:-$(nproc)}"

# Installs the Debian packages listed in scripts/packages/*.txt that are missing.
orv_install_packages() {
    local wanted=() missing=() p
    mapfile -t wanted < <(cat "$ORV_ROOT"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        echo "installing: ${missing[*]}"
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# orv_build NAME [cmake options...]: configures and builds one tree, with
# warnings as errors when ORV_WERROR is ON; only the targets named in
# ORV_TARGETS (separated by blanks) when it is set.
orv_build() {
    local name="$1"; shift
    cmake -S "$ORV_ROOT" -B "$ORV_BUILD_ROOT/$name" -DORV_WERROR="${ORV_WERROR:-OFF}" "$@" >/dev/null
    local targets=()
    [ -z "${ORV_TARGETS:-}" ] || read -r -a targets <<<"$ORV_TARGETS"
    cmake --build "$ORV_BUILD_ROOT/$name" -j "$ORV_JOBS" ${targets[@]:+--target "${targets[@]}"}
}
