# Sourced by the scripts that run something in a mount namespace of its own (unshare -m).
#
# mount_propagation prints the --propagation value for unshare: "private" where "/" is a mount
# point, so that nothing mounted inside reaches this machine's mounts. Inside a chroot "/" is not
# a mount point, and unshare fails with "cannot change root filesystem propagation"; there the
# mounts keep the propagation the chroot's maker gave them ("unchanged": a throwaway build or
# check root runs in a private mount namespace of its own already).
mount_propagation() {
  if mountpoint -q /; then echo private; else echo unchanged; fi
}
