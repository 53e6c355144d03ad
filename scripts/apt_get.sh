# Sourced by setup.sh: apt-get that waits while another package manager run (a second set-up, or a new
# machine's own daily update) holds one of its locks. apt-get waits for dpkg's lock itself when told to
# (DPkg::Lock::Timeout), but fails at once on the lock of the package lists (apt-get update) or of the
# download cache: such a run is tried again, and dpkg's lock waited for, until one deadline.

# apt_get_until DEADLINE ARGS...: apt-get ARGS, run through the caller's `sudo_cmd` (empty as root), tried
# again every `apt_lock_poll` seconds (5 unless set) while it fails on a lock another run holds, until
# DEADLINE, a value of bash's SECONDS. Its error output is shown once it ends; returns its status.
apt_get_until() {
    local deadline=$1 status said=0 err
    shift
    err=$(mktemp)
    while :; do
        status=0
        # apt's messages are read here, so they must be its own words rather than a translation
        "${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get \
            -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" 2>"$err" || status=$?
        if [ "$status" -eq 0 ] || [ "$SECONDS" -ge "$deadline" ] || ! grep -q "Could not get lock" "$err"; then
            cat "$err" >&2
            rm -f "$err"
            return "$status"
        fi
        [ "$said" -eq 1 ] || echo "setup: another package manager run holds a lock; waiting for it" >&2
        said=1
        sleep "${apt_lock_poll:-5}"
    done
}
