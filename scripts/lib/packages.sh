# The two packages the install test needs: this tree's, and the previous release's, to upgrade from.
# Source common.sh first, then:
#   package_build SOURCE BUILD [VERSION [CMAKE ARGS...]]  build SOURCE's programs in BUILD (tests off)
#                                         and make the .deb there (of VERSION if given); prints it
#   package_previous REV CURRENT_VERSION  the package of revision REV, built once from `git archive`
#                                         and kept; its version is made lower than CURRENT_VERSION
#                                         where it is not already; prints the .deb
# Builds go through ccache where it is installed; the previous release's tree is laid out like this
# one (SOURCE/build/install-build) so that its unchanged files are ccache hits.
package_build() {
    local source="$1" build="$2" version="${3:-}"
    shift 3 || shift $#
    local launcher=() cpack_args=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    [ -z "$version" ] || cpack_args=(-D CPACK_PACKAGE_VERSION="$version")
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
        -DCORVANE_BUILD_BENCH=OFF "${launcher[@]}" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 || {
        echo "the build failed (see $build.log)" >&2
        return 1
    }
    rm -f "$build"/corvane_*.deb
    (cd "$build" && cpack "${cpack_args[@]}" >>"$build.log" 2>&1) || { echo "cpack failed (see $build.log)" >&2; return 1; }
    ls "$build"/corvane_*.deb
}

package_previous() {
    local rev="$1" current_version="$2" commit dir version deb
    commit=$(git -C "$CORVANE_ROOT" rev-parse --verify "$rev^{commit}") || return 1
    dir="$CORVANE_ROOT/build/install-test/previous-${commit:0:12}"
    if ! ls "$dir"/corvane_*.deb >/dev/null 2>&1; then
        rm -rf "$dir/source"
        mkdir -p "$dir/source/build"
        git -C "$CORVANE_ROOT" archive "$commit" | tar -x -C "$dir/source" || return 1
        version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' "$dir/source/CMakeLists.txt")
        if dpkg --compare-versions "$version" ge "$current_version"; then
            # The same version number as this tree's: it sorts before it, as an earlier release would.
            version="$version~git${commit:0:12}"
        fi
        # Only its package is wanted: a warning today's compiler finds in that tree stops nothing.
        deb=$(package_build "$dir/source" "$dir/source/build/install-build" "$version" -DCORVANE_WERROR=OFF) ||
            return 1
        mv "$deb" "$dir/"
        rm -rf "$dir/source"
    fi
    ls "$dir"/corvane_*.deb
}
