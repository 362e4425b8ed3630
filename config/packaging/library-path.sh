# Sourced by AppRun (and by whatever runs the carried programs as the
# application does), with APPDIR set. Each folder of usr/lib/host-first holds
# one library that talks to the host's drivers: the host's own copy serves
# when the host has one (it matches the host's drivers), and only where the
# host lacks it does the carried copy's folder go on LD_LIBRARY_PATH, so that
# the programs that need it still start. What the host has is what its
# dynamic loader's cache lists for this architecture (@LDCONFIG_TAG@).
quorvel_known=$( { /sbin/ldconfig -p || ldconfig -p; } 2>/dev/null )
for quorvel_dir in "$APPDIR"/usr/lib/host-first/*/; do
  [ -d "$quorvel_dir" ] || continue
  quorvel_dir=${quorvel_dir%/}
  case "$quorvel_known" in
    *"	${quorvel_dir##*/} (@LDCONFIG_TAG@"*) ;;
    *) LD_LIBRARY_PATH=$quorvel_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}; export LD_LIBRARY_PATH ;;
  esac
done
unset quorvel_known quorvel_dir
