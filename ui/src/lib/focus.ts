/** Gives an input the keyboard focus with its whole text selected. */
export function focusAndSelect(input: HTMLInputElement | HTMLTextAreaElement | null | undefined) {
  if (!input) return;
  input.focus();
  input.select();
}
