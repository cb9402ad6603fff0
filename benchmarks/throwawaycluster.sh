# Sourced by the benchmark scripts that need a database.
#
#   throwaway_cluster <name> <parent dir>
#   bench_cameras <count> <recording path> [channels JSON]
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

# Replaces the cameras, the NVR row and the recording rows by <count>
# adopted cameras "cam-0".. recording always into <recording path>, on
# channel 0 alone unless channels are given; through conn.
bench_cameras() {
  local channels=${3:-}
  [[ -n "$channels" ]] || channels='[{"id": 0, "enabled": true}]'
  psql -X -q -v ON_ERROR_STOP=1 "$conn" <<SQL
TRUNCATE cameras, nvrs, "recordingFiles";
INSERT INTO nvrs (id, "recordingRetentionDurationMs") VALUES ('bench-nvr', 604800000);
INSERT INTO cameras (id, mac, name, "isAdopted", channels, "recordingSettings", "recordingSchedulesV2",
                     "videoCodec", "recordingPath")
SELECT 'cam-' || i, '02000000' || upper(lpad(to_hex(i), 4, '0')), 'Bench ' || i, true,
       '$channels', '{"mode": "always"}', '[]', 'h264', '$2'
FROM generate_series(0, $1 - 1) AS i;
SQL
}
