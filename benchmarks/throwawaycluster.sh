# Sourced by the benchmark scripts that need a database.
#
#   throwaway_cluster <name> <parent dir>
#
# Starts a PostgreSQL cluster of scripts/testpg with the schema and makes a
# scratch directory under <parent dir>; both go when the script exits. Sets
# state (the cluster's folder), base (the scratch directory) and conn (its
# connection string). Needs source_dir, the repository's root.
throwaway_cluster() {
  state=$(mktemp -d "/tmp/$1-pg.XXXXXX")
  base=$(mktemp -d "$2/$1.XXXXXX")
  trap '"$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state" "$base"' EXIT
  "$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
  conn=$(cat "$state/conninfo")
}
