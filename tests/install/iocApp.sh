# Sourced by the install tests: a makeBaseApp IOC application that names an install of the module.
#   hostArch BASE                 the Base's host architecture
#   iocApplication BASE TOP MODULE   application "demo" in TOP on BASE, TEVRACOMM=MODULE in its
#                                 configure/RELEASE before the EPICS_BASE line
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
