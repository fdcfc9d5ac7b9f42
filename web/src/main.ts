import './launcher.css';
import { createLauncher } from './launcher';
import { currentWindow, inShell, installDragRegion, invoke } from './shell';

const app = document.getElementById('app');
if (app) {
  if (inShell) installDragRegion();
  createLauncher({
    app,
    inShell,
    invoke,
    minimize: currentWindow.minimize,
    toggleMaximize: currentWindow.toggleMaximize,
  }).start();
}
