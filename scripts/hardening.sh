# Sourced by the scripts that build what users install: Debian's standard build flags with every
# hardening feature (fortify, stack protector, stack-clash and control-flow protection, PIE, relro,
# bindnow), as dpkg-buildflags gives them for the target architecture (DEB_HOST_ARCH, when set).
# CMake takes CXXFLAGS and LDFLAGS when a build directory is first configured; it has no CPPFLAGS.
CPPFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
CXXFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
LDFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# Debian 12's dpkg predates stack-clash and control-flow protection in hardening=+all; add them as
# Debian 13's gives them.
case "$CXXFLAGS" in *-fstack-clash-protection*) ;; *) CXXFLAGS="$CXXFLAGS -fstack-clash-protection" ;; esac
case "${DEB_HOST_ARCH:-$(dpkg --print-architecture)}:$CXXFLAGS" in
amd64:*-fcf-protection*|arm64:*-mbranch-protection*) ;;
amd64:*) CXXFLAGS="$CXXFLAGS -fcf-protection" ;;
arm64:*) CXXFLAGS="$CXXFLAGS -mbranch-protection=standard" ;;
esac
export CXXFLAGS LDFLAGS
