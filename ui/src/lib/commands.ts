// Every back-end command the console can invoke, with its arguments and its answer. The
// table is the one place that names them; components call the wrappers below.
import { invoke } from './bridge';
import type {
  CleanupResult,
  Endpoint,
  FullState,
  LibraryScan,
  MediaItem,
  NotifyPayload,
  OutputStatus,
  PlaybackState,
  ReceiverInfo,
  Scene,
  Settings,
  StreamInfo,
  WebhookEvent,
} from './types';

type None = Record<string, never>;
type Id = { id: string };

/** Command name → [arguments, answer]. */
export interface CommandTable {
  write_clipboard: [{ text: string }, null];
  get_available_encoders: [None, string[]];
  get_available_kvq_codecs: [None, string[]];
  get_receivers: [None, ReceiverInfo[]];
  get_output_status: [None, OutputStatus];
  list_pending_clients: [None, string[]];
  approve_client: [{ ip: string }, null];
  deny_client: [{ ip: string }, null];
  preflight_check: [None, NotifyPayload[]];
  get_full_state: [None, FullState];
  get_all_tags: [None, string[]];
  add_scene: [{ name: string }, Scene];
  remove_scene: [Id, null];
  rename_scene: [{ id: string; name: string }, null];
  set_active_scene: [Id, null];
  set_scene_grid: [{ sceneId: string; cols: number; rows: number }, null];
  reorder_scenes: [{ sceneIds: string[] }, null];
  add_media_to_scene: [{ sceneId: string; mediaId: string }, null];
  remove_media_from_scene: [{ sceneId: string; mediaId: string }, null];
  reorder_media_in_scene: [{ sceneId: string; mediaIds: string[] }, null];
  pick_directory: [{ current: string | null }, string | null];
  add_local_media: [{ path: string }, MediaItem];
  add_remote_media: [{ url: string }, MediaItem];
  rename_media: [{ id: string; name: string }, null];
  update_tags: [{ id: string; tags: string[] }, null];
  set_thumbnail: [{ id: string; path: string }, null];
  reset_thumbnail: [Id, null];
  remove_media: [Id, null];
  regenerate_thumbnail: [Id, null];
  generate_thumbnail_at: [{ id: string; secs: number }, null];
  regenerate_proxy: [Id, null];
  retry_download: [Id, null];
  scan_orphans: [None, LibraryScan];
  cleanup_orphans: [None, CleanupResult];
  play_to_ndi: [{ id: string; startSecs?: number; force?: boolean }, null];
  pause_ndi: [None, null];
  stop_video: [None, null];
  stop_audio: [None, null];
  stop_mix_clip: [Id, null];
  mix_audio: [{ id: string; path: string; startSecs: number; endSecs?: number | null }, null];
  set_ndi_end: [{ id: string; endSecs?: number | null }, null];
  set_clip_volume: [{ id: string; vol: number }, null];
  set_loop_mode: [{ id: string; enabled: boolean }, null];
  set_in_marker: [{ id: string; secs: number }, null];
  set_out_marker: [{ id: string; secs: number }, null];
  clear_markers: [Id, null];
  play_media: [Id, null];
  stop_media: [None, null];
  pause_media: [None, null];
  seek_media: [{ secs: number }, null];
  rewind_media: [None, null];
  get_playback_state: [None, PlaybackState];
  get_playback_position: [None, number | null];
  get_settings: [None, Settings];
  update_settings: [{ settings: Settings }, null];
  get_stream_info: [None, StreamInfo];
  get_endpoints: [None, Endpoint[]];
  update_endpoints: [{ endpoints: Endpoint[] }, null];
  webhook_fire: [{ event: WebhookEvent; clipId: string | null }, null];
  quit_app: [{ kill: boolean }, null];
  // The player view's "t" key asks for this; the back end has no such command and refuses.
  take_screenshot: [Id, unknown];
}

export type CommandName = keyof CommandTable;
export type ArgsOf<C extends CommandName> = CommandTable[C][0];
export type ResultOf<C extends CommandName> = CommandTable[C][1];

const noArgs =
  <C extends CommandName>(cmd: C) =>
  () =>
    invoke<ResultOf<C>>(cmd);
const withArgs =
  <C extends CommandName>(cmd: C) =>
  (args: ArgsOf<C>) =>
    invoke<ResultOf<C>>(cmd, args as Record<string, unknown>);

export const api = {
  writeClipboard: withArgs('write_clipboard'),
  getAvailableEncoders: noArgs('get_available_encoders'),
  getAvailableKvqCodecs: noArgs('get_available_kvq_codecs'),
  getReceivers: noArgs('get_receivers'),
  getOutputStatus: noArgs('get_output_status'),
  listPendingClients: noArgs('list_pending_clients'),
  approveClient: withArgs('approve_client'),
  denyClient: withArgs('deny_client'),
  preflightCheck: noArgs('preflight_check'),
  getFullState: noArgs('get_full_state'),
  getAllTags: noArgs('get_all_tags'),
  addScene: withArgs('add_scene'),
  removeScene: withArgs('remove_scene'),
  renameScene: withArgs('rename_scene'),
  setActiveScene: withArgs('set_active_scene'),
  setSceneGrid: withArgs('set_scene_grid'),
  reorderScenes: withArgs('reorder_scenes'),
  addMediaToScene: withArgs('add_media_to_scene'),
  removeMediaFromScene: withArgs('remove_media_from_scene'),
  reorderMediaInScene: withArgs('reorder_media_in_scene'),
  pickDirectory: withArgs('pick_directory'),
  addLocalMedia: withArgs('add_local_media'),
  addRemoteMedia: withArgs('add_remote_media'),
  renameMedia: withArgs('rename_media'),
  updateTags: withArgs('update_tags'),
  setThumbnail: withArgs('set_thumbnail'),
  resetThumbnail: withArgs('reset_thumbnail'),
  removeMedia: withArgs('remove_media'),
  regenerateThumbnail: withArgs('regenerate_thumbnail'),
  generateThumbnailAt: withArgs('generate_thumbnail_at'),
  regenerateProxy: withArgs('regenerate_proxy'),
  retryDownload: withArgs('retry_download'),
  scanOrphans: noArgs('scan_orphans'),
  cleanupOrphans: noArgs('cleanup_orphans'),
  playToNdi: withArgs('play_to_ndi'),
  pauseNdi: noArgs('pause_ndi'),
  stopVideo: noArgs('stop_video'),
  stopAudio: noArgs('stop_audio'),
  stopMixClip: withArgs('stop_mix_clip'),
  mixAudio: withArgs('mix_audio'),
  setNdiEnd: withArgs('set_ndi_end'),
  setClipVolume: withArgs('set_clip_volume'),
  setLoopMode: withArgs('set_loop_mode'),
  setInMarker: withArgs('set_in_marker'),
  setOutMarker: withArgs('set_out_marker'),
  clearMarkers: withArgs('clear_markers'),
  playMedia: withArgs('play_media'),
  stopMedia: noArgs('stop_media'),
  pauseMedia: noArgs('pause_media'),
  seekMedia: withArgs('seek_media'),
  rewindMedia: noArgs('rewind_media'),
  getPlaybackState: noArgs('get_playback_state'),
  getPlaybackPosition: noArgs('get_playback_position'),
  getSettings: noArgs('get_settings'),
  updateSettings: withArgs('update_settings'),
  getStreamInfo: noArgs('get_stream_info'),
  getEndpoints: noArgs('get_endpoints'),
  updateEndpoints: withArgs('update_endpoints'),
  webhookFire: withArgs('webhook_fire'),
  quitApp: withArgs('quit_app'),
  takeScreenshot: withArgs('take_screenshot'),
} satisfies Record<string, (...a: never[]) => Promise<unknown>>;

export type Api = typeof api;
