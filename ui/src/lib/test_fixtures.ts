// Small library records for tests.
import type { MediaItem, Scene } from './types';

export function item(id: string, over: Partial<MediaItem> = {}): MediaItem {
  return {
    id,
    name: `clip ${id}`,
    kind: 'local_video',
    source: `/clips/${id}.mp4`,
    local_path: `/clips/${id}.mp4`,
    proxy_path: null,
    thumbnail_path: null,
    thumbnail_version: 0,
    duration_secs: 10,
    width: 1920,
    height: 1080,
    fps_num: 25,
    fps_den: 1,
    in_marker_secs: null,
    out_marker_secs: null,
    tags: [],
    download_progress: null,
    proxying: false,
    waveform_peaks: null,
    available: true,
    volume_scale: 1,
    loop_mode: false,
    stale: false,
    ...over,
  };
}

export function scene(id: string, mediaIds: string[] = [], over: Partial<Scene> = {}): Scene {
  return { id, name: `Scene ${id}`, media_ids: mediaIds, grid_cols: 8, grid_rows: 4, ...over };
}

export function fullState(media: MediaItem[], scenes: Scene[], active: string | null = scenes[0]?.id ?? null, port = 7878) {
  return { media, scenes, active_scene_id: active, api_port: port };
}
