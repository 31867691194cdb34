# Sourced by the test and demo scripts (from the repository's top folder).
#
# jvo_install_apt_packages [LIST...]: installs the Debian packages that the
# lists name (every scripts/apt/*.txt when none is given) and this machine
# lacks. On failure it prints what failed on standard error and returns 1.
jvo_install_apt_packages() {
  local pkgs missing=() p sudo_cmd="" lists=("$@")
  ((${#lists[@]})) || lists=(scripts/apt/*.txt)
  mapfile -t pkgs < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq || { echo "apt-get update failed" >&2; return 1; }
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || { echo "apt-get install failed: ${missing[*]}" >&2; return 1; }
}
