// Whether the NDI output runs, for the bay's NDI badge. The back end's output status calls
// NDI always available; what decides it is the setting when the program started (a change
// takes effect at the next start) and whether the shim found the NDI runtime.
import { api as backEnd, type Api } from './commands';

type NdiApi = Pick<Api, 'getSettings' | 'getStreamInfo'>;

let known: Promise<boolean> | null = null;

/** Asked once per page, which starts with the program; a failed answer counts as not running. */
export function ndiOutputRuns(api: NdiApi = backEnd): Promise<boolean> {
  known ??= Promise.all([api.getSettings(), api.getStreamInfo()]).then(
    ([settings, info]) => settings.ndi_enabled === true && !!info.ndi_lib_path,
    () => false,
  );
  return known;
}
