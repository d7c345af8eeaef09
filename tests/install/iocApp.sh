# Sourced by the install tests: a makeBaseApp IOC application that names an install of the module.
#   hostArch BASE                 the Base's host architecture
#   iocApplication BASE TOP MODULE   application "demo" in TOP on BASE, TEVRACOMM=MODULE in its
#                                 configure/RELEASE before the EPICS_BASE line
#   refusesStandinHost TOP WHAT   the make of the application in TOP, which names the site's host
#                                 framework, stops with the one line that refuses a module built
#                                 on the stand-in host headers (WHAT names that module)
# SPDX-License-Identifier: MIT
hostArch() {
  local script
  for script in lib/perl/EpicsHostArch.pl startup/EpicsHostArch.pl; do
    [ -f "$1/$script" ] && { perl "$1/$script"; return; }
  done
}
iocApplication() {
  local appBase=$1 top=$2 module=$3
  mkdir -p "$top"
  (cd "$top" && "$appBase/bin/$(hostArch "$appBase")/makeBaseApp.pl" -u ci -t ioc demo) >/dev/null
  sed -i "/^EPICS_BASE *=/i TEVRACOMM=$module" "$top/configure/RELEASE"
}
refusesStandinHost() {
  local top=$1 what=$2 out
  if out=$(make -C "$top" 2>&1); then
    fail "an application naming KESTLINKORA builds with $what"
  fi
  [ "$(grep -c 'built on its stand-in host framework headers' <<<"$out")" -eq 1 ] ||
    fail "the refusal of $what: $out"
  echo "$what: $(grep -o 'is built on its stand-in.*' <<<"$out")"
}
