-- Database schema of the recorder's tables, for the tests and for local runs.
-- On a console the schema belongs to the product's application; this file
-- holds every table and column the recorder reads or writes, including the
-- optional columns whose presence switches statement variants (the schema
-- probe tests copies of this database without each of them).
--
-- Identifiers are quoted: the application names its columns in camelCase.

-- One row per container file: free pool files, and files that hold (or held)
-- a stream's recording.
CREATE TABLE "recordingFiles" (
    "id"        text PRIMARY KEY,
    "free"      boolean,
    "locked"    boolean,
    "active"    boolean,
    "cameraId"  text,
    "channel"   integer,
    "type"      text,
    "file"      text,
    "folder"    text,
    "size"      bigint,
    "start"     bigint,
    "end"       bigint,
    "mac"       text,                                   -- optional
    "createdAt" timestamptz NOT NULL DEFAULT current_timestamp,
    "updatedAt" timestamptz NOT NULL DEFAULT current_timestamp
);
CREATE INDEX "recordingFiles_stream_start" ON "recordingFiles" ("cameraId", "channel", "type", "start");
CREATE INDEX "recordingFiles_mac_type_start" ON "recordingFiles" ("mac", "type", "start");
CREATE INDEX "recordingFiles_free" ON "recordingFiles" ("free");
CREATE INDEX "recordingFiles_end" ON "recordingFiles" ("end");

-- Saved recordings (documents): a camera's time range kept from deletion.
CREATE TABLE "savedRecordings" (
    "id"             text PRIMARY KEY,
    "eventId"        text,
    "cameraId"       text,
    "startTimestamp" bigint,
    "endTimestamp"   bigint,
    "createdAt"      timestamptz NOT NULL DEFAULT current_timestamp,
    "updatedAt"      timestamptz NOT NULL DEFAULT current_timestamp
);
CREATE INDEX "savedRecordings_camera" ON "savedRecordings" ("cameraId", "startTimestamp");

-- Links between a saved recording and the recording files it keeps locked.
CREATE TABLE "savedRecordingFiles" (
    "id"               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    "savedRecordingId" text NOT NULL,
    "recordingFileId"  text NOT NULL
);
CREATE INDEX "savedRecordingFiles_saved" ON "savedRecordingFiles" ("savedRecordingId");
CREATE INDEX "savedRecordingFiles_file" ON "savedRecordingFiles" ("recordingFileId");

-- Where each snapshot image is stored. Partitioned by range on the time id;
-- the recorder creates one partition per UTC day, itself partitioned by list
-- on "mac" (one partition per camera and one, "saved", for saved copies).
CREATE TABLE "snapshots" (
    "tsId"      bigint NOT NULL,
    "mac"       text NOT NULL,
    "tsIdSaved" bigint,
    "fileId"    text
) PARTITION BY RANGE ("tsId");

CREATE TABLE "cameras" (
    "id"                     text PRIMARY KEY,
    "mac"                    text,
    "name"                   text,
    "type"                   text,
    "isAdopted"              boolean,
    "isAdoptedByOther"       boolean,
    "isThirdPartyCamera"     boolean,
    "thirdPartyCameraInfo"   jsonb,
    "channels"               jsonb,
    "recordingSettings"      jsonb,
    "recordingSchedulesV2"   jsonb,
    "videoCodec"             text,
    "useGlobal"              boolean,                   -- optional
    "recordingPath"          text,                      -- optional
    "autoRetentionMs"        bigint,                    -- optional, with autoRetentionLqMs
    "autoRetentionLqMs"      bigint,                    -- optional, with autoRetentionMs
    "isRecordingsPaused"     boolean,                   -- optional, with recordingsPausedReason
    "recordingsPausedReason" text                       -- optional, with isRecordingsPaused
);

-- The console itself; one row.
CREATE TABLE "nvrs" (
    "id"                           text PRIMARY KEY,
    "recordingRetentionDurationMs" bigint,
    "globalCameraSettings"         jsonb,
    "timelapseEnabled"             boolean,
    "isVideoSigningEnabled"        boolean              -- optional
);
