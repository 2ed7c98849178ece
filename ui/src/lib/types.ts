// The records that travel between the back end and the console, as the back end writes
// them (snake_case keys, every key present, absent values as null).

export type MediaKind = 'local_video' | 'local_audio' | 'you_tube' | 'vimeo' | 'remote_video';

export interface MediaItem {
  id: string;
  name: string;
  kind: MediaKind;
  source: string;
  local_path: string | null;
  proxy_path: string | null;
  thumbnail_path: string | null;
  thumbnail_version: number;
  duration_secs: number | null;
  width: number | null;
  height: number | null;
  fps_num: number | null;
  fps_den: number | null;
  in_marker_secs: number | null;
  out_marker_secs: number | null;
  tags: string[];
  download_progress: number | null;
  proxying: boolean;
  waveform_peaks: number[] | null;
  available: boolean;
  volume_scale: number;
  loop_mode: boolean;
  stale: boolean;
}

export interface Scene {
  id: string;
  name: string;
  media_ids: string[];
  grid_cols: number;
  grid_rows: number;
}

export type EndpointFilter = 'both' | 'video_only' | 'audio_only';

export interface Endpoint {
  id: string;
  name: string;
  url: string;
  body: string;
  filter: EndpointFilter;
}

export interface Settings {
  announce_name: string;
  download_path: string;
  proxy_media_path: string;
  thumbnail_cache_path: string;
  api_port: number;
  proxy_encoder: string;
  output_width: number;
  output_height: number;
  kvq_video_codec: string;
  kvq_bitrate_kbps: number;
  kvq_gop_size: number;
  kvq_fec_n: number;
  ndi_enabled: boolean;
  warn_jobs_at_exit: boolean;
}

export type Severity = 'info' | 'warning' | 'error';

/** An operator notice ("vorn-notify", and each finding of the set-up check). */
export interface NotifyPayload {
  source: string;
  severity: Severity | string;
  message: string;
}

export interface FullState {
  media: MediaItem[];
  scenes: Scene[];
  active_scene_id: string | null;
  api_port: number;
}

export interface OutputStatus {
  shm_available: boolean;
  kvq_video_receivers: number;
  kvq_audio_receivers: number;
  kvq_shm_receivers: number;
  ndi_available: boolean;
  shm_latency_ms: number | null;
  udp_latency_ms: number | null;
}

export interface ReceiverInfo {
  stream: 'video' | 'audio';
  transport: 'SHM' | 'UDP';
  addr: string | null;
  latency_ms: number | null;
}

export interface StreamInfo {
  video_codec: string;
  detected_encoder: string | null;
  bitrate_kbps: number;
  gop_size: number;
  fec_n: number;
  fec_overhead_pct: number;
  ndi_lib_path: string | null;
  ffmpeg_path: string | null;
  ffprobe_path: string | null;
  yt_dlp_path: string | null;
}

export interface LibraryScan {
  scene_count: number;
  pool_item_count: number;
  items_in_scenes: number;
  items_not_in_scenes: number;
  orphan_proxy_count: number;
  orphan_peak_count: number;
  orphan_thumb_count: number;
  orphan_download_count: number;
}

export interface CleanupResult {
  files_removed: number;
  items_removed: number;
}

export type PlaybackState = 'stopped' | 'playing' | 'paused';

/** A start made through the remote-control API. */
export interface ApiPlayPayload {
  id: string;
  audioOnly: boolean;
  startSecs?: number | null;
}

export type WebhookEvent = 'start' | 'pause' | 'stop';
