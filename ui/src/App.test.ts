import { afterEach, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import App from './App.svelte';
import { FakeShell } from './lib/fake_shell';

afterEach(() => {
  cleanup();
  FakeShell.remove();
});

it('shows the version and what the back end answered', async () => {
  const shell = new FakeShell().install();
  shell.answers.set('get_full_state', { ok: { scenes: [{ id: 's' }], media: [] } });
  render(App);
  expect(await screen.findByText('0.5.1')).toBeTruthy();
  expect(await screen.findByText('back end answered: 1 scene(s)')).toBeTruthy();
});

it('shows the error text when the back end refuses', async () => {
  new FakeShell().install();
  render(App);
  expect(await screen.findByText('back end answered: Command get_full_state not found')).toBeTruthy();
});
