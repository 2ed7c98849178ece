// Svelte 5 strips TypeScript from <script lang="ts"> itself; nothing to preprocess.
export default {};
