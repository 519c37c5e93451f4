// A private desktop for the real window: Xvfb with a window manager, a session bus of our own
// with the notification and StatusNotifier stand-ins, a PulseAudio whose speakers are a null
// sink and whose microphone plays speech, a scratch home, a stand-in browser opener, and
// WebKitWebDriver to start and drive build/harkwell in its test mode. Everything started
// here is ended by stop(). TEST_SOUND_SERVER=pipewire makes the same devices on PipeWire and its
// PulseAudio server instead.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { WebDriver, waitFor } from './webdriver';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..', '..');
export const buildDir = process.env.HARKWELL_BUILD_DIR ?? resolve(uiDir, '..', 'build');
export const harkwellBinary = join(buildDir, 'harkwell');

/** Whether a WAV file was finalized: its RIFF and data sizes agree with the file's length. */
export function finalized(file: string): boolean {
  const b = readFileSync(file);
  if (b.length < 44 || b.readUInt32LE(4) !== b.length - 8) return false;
  for (let at = 12; at + 8 <= b.length; ) {
    const size = b.readUInt32LE(at + 4);
    if (b.toString('ascii', at, at + 4) === 'data') return at + 8 + size === b.length;
    at += 8 + size + (size & 1);
  }
  return false;
}

export interface Notification {
  id: number;
  app: string;
  summary: string;
  body: string;
  actions: string[];
}

export interface TrayState {
  items: string[];
  status?: string;
  title?: string;
  menu?: { id: number; label: string; visible: boolean; enabled: boolean }[];
}

/** The D-Bus stand-ins' process: what it recorded, and its commands. */
class Standins {
  readonly notifications: Notification[] = [];
  readonly items: string[] = [];
  private pending = new Map<number, (answer: Record<string, unknown>) => void>();
  private tag = 0;
  readonly ready: Promise<void>;

  constructor(readonly child: ChildProcess) {
    let onReady: () => void;
    this.ready = new Promise((ok) => (onReady = ok));
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const m = JSON.parse(line) as Record<string, unknown>;
      if (m.event === 'ready') onReady();
      else if (m.event === 'notify') this.notifications.push(m as unknown as Notification);
      else if (m.event === 'item') this.items.push(`${m.bus}${m.path}`);
      else if (typeof m.answer === 'number') this.pending.get(m.answer)?.(m);
    });
  }

  private async command(cmd: Record<string, unknown>): Promise<Record<string, unknown>> {
    const tag = ++this.tag;
    const answer = new Promise<Record<string, unknown>>((ok) => this.pending.set(tag, ok));
    this.child.stdin!.write(JSON.stringify({ ...cmd, tag }) + '\n');
    const m = await answer;
    if (!m.ok) throw new Error(String(m.error));
    return m;
  }

  /** The server reports a click on the notification's action (the default one: a click on its body). */
  invokeAction(id: number, action = 'default'): Promise<unknown> {
    return this.command({ cmd: 'invoke', id, action });
  }

  async tray(): Promise<TrayState> {
    return (await this.command({ cmd: 'tray' })).tray as TrayState;
  }

  clickTray(label: string): Promise<unknown> {
    return this.command({ cmd: 'click', label });
  }

  /** A panel that shows tray icons comes (true) or goes (false). */
  trayHost(present: boolean): Promise<unknown> {
    return this.command({ cmd: 'host', present });
  }
}

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = net.createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as net.AddressInfo;
      server.close(() => ok(port));
    });
  });
}

function firstLine(child: ChildProcess, stream: NodeJS.ReadableStream, what: string): Promise<string> {
  return new Promise((ok, fail) => {
    createInterface({ input: stream }).once('line', ok);
    child.once('exit', (code) => fail(new Error(`${what} ended at start (code ${code})`)));
  });
}

export interface DesktopOptions {
  /** Settings as environment variables (HARKWELL_<KEY>) for the application. */
  env?: Record<string, string>;
  /** false: a sound server with a (silent) microphone and no output device at all. */
  outputs?: boolean;
  /** false: no StatusNotifier watcher at the start, as before a panel has started (see startPanel). */
  trayWatcher?: boolean;
}

export class Desktop {
  readonly root = mkdtempSync(join(tmpdir(), 'harkwell-window-'));
  readonly home = join(this.root, 'home');
  readonly runtime = join(this.root, 'run');
  readonly localData = join(this.home, 'data', 'com.olvenmark.harkwell');
  readonly config = join(this.home, 'config', 'com.olvenmark.harkwell');
  readonly opened = join(this.root, 'opened.txt');
  readonly speech = join(this.root, 'speech.wav');
  env: Record<string, string> = {};
  standins!: Standins;
  private children: ChildProcess[] = [];
  private micFeed: ChildProcess | null = null;
  private stopped = false;
  driverUrl = '';
  /** What the application printed (both streams), for failures and checks. */
  output = '';

  private start(cmd: string, args: string[], env: Record<string, string>, stdio: ('ignore' | 'pipe')[] = ['ignore', 'ignore', 'pipe']) {
    const child = spawn(cmd, args, { env, stdio });
    child.on('error', () => {});
    this.children.push(child);
    return child;
  }

  async begin(options: DesktopOptions = {}): Promise<void> {
    for (const d of [this.home, this.runtime, join(this.root, 'bin')]) mkdirSync(d, { recursive: true, mode: 0o700 });
    const base: Record<string, string> = {
      PATH: `${join(this.root, 'bin')}:${process.env.PATH}`,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: this.runtime,
      LANG: 'C.UTF-8',
      TZ: process.env.TZ ?? 'UTC',
    };

    // The browser opener: records the address instead of starting a browser.
    writeFileSync(join(this.root, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${this.opened}"\n`);
    chmodSync(join(this.root, 'bin', 'xdg-open'), 0o755);

    // The display, with a window manager (close requests and focus as on a desktop).
    const xvfb = this.start('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x960x24', '-nolisten', 'tcp'], base, ['ignore', 'ignore', 'pipe', 'pipe']);
    const display = `:${(await firstLine(xvfb, xvfb.stdio[3] as NodeJS.ReadableStream, 'Xvfb')).trim()}`;
    base.DISPLAY = display;
    this.start('openbox', ['--sm-disable'], base);

    // The session bus, from a configuration of our own.
    const busConfig = join(this.root, 'bus.conf');
    writeFileSync(
      busConfig,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${this.runtime}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
    );
    const bus = this.start('dbus-daemon', ['--config-file', busConfig, '--nofork', '--print-address=1'], base, ['ignore', 'pipe', 'pipe']);
    base.DBUS_SESSION_BUS_ADDRESS = (await firstLine(bus, bus.stdout!, 'dbus-daemon')).trim();
    this.standins = new Standins(this.start('/usr/bin/python3', [join(here, 'desktop_standins.py'), ...(options.trayWatcher === false ? ['--no-watcher'] : [])], base, ['pipe', 'pipe', 'pipe']));
    await Promise.race([this.standins.ready, new Promise((_, fail) => setTimeout(() => fail(new Error('the D-Bus stand-ins did not start')), 20_000))]);

    // The sound server: speakers are a null sink; the microphone is a remapped monitor of a
    // second null sink that the test plays speech into.
    // At the usual place in the runtime folder: the web process (where media plays) finds it there.
    mkdirSync(join(this.runtime, 'pulse'), { mode: 0o700 });
    const socket = join(this.runtime, 'pulse', 'native');
    const outputs = options.outputs !== false;
    const pulseArgs = [
      '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--use-pid-file=no', '-n',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      ...(outputs
        ? [
            '--load=module-null-sink rate=48000 sink_name=speakers sink_properties=device.description=Speakers',
            '--load=module-null-sink rate=48000 sink_name=micfeed sink_properties=device.description=MicFeed',
            '--load=module-remap-source source_name=mic master=micfeed.monitor source_properties=device.description=Microphone',
          ]
        : ['--load=module-null-source source_name=mic rate=48000']),
    ];
    if (process.env.TEST_SOUND_SERVER === 'pipewire') {
      // PipeWire with its PulseAudio server and session manager, as many desktops now run, the
      // same devices made through that server.
      this.start('pipewire', [], base);
      await waitFor('pipewire', () => existsSync(join(this.runtime, 'pipewire-0')), 30_000);
      this.start('pipewire-pulse', [], base);
      this.start('wireplumber', [], base);
      base.PULSE_SERVER = `unix:${socket}`;
      await waitFor('pipewire-pulse', () => existsSync(socket), 30_000);
      for (const module of pulseArgs.filter((a) => a.startsWith('--load=module-') && !a.includes('native-protocol'))) {
        execFileSync('pactl', ['load-module', ...module.slice('--load='.length).split(' ')], { env: base, stdio: 'ignore' });
      }
    } else {
      if (process.getuid?.() === 0) pulseArgs.unshift('--system=false');
      this.start('pulseaudio', pulseArgs, base);
      base.PULSE_SERVER = `unix:${socket}`;
      await waitFor('pulseaudio', () => existsSync(socket), 30_000);
    }
    await waitFor('the sound devices', () => {
      if (outputs) execFileSync('pactl', ['set-default-sink', 'speakers'], { env: base, stdio: 'ignore' });
      execFileSync('pactl', ['set-default-source', 'mic'], { env: base, stdio: 'ignore' });
      return true;
    }, 20_000);

    const raw = join(this.root, 'speech-22k.wav');
    execFileSync('espeak-ng', ['-w', raw, 'Good morning everyone. The budget review moves to Thursday, and the launch stays in May.']);
    execFileSync('sox', [raw, '-r', '48000', '-c', '1', '-b', '16', this.speech, 'pad', '0.3', '0.5', 'repeat', '9']);

    this.env = { ...base, ...options.env };
    const driverPort = await freePort();
    this.driverUrl = `http://127.0.0.1:${driverPort}`;
    const driver = this.start('WebKitWebDriver', [`--port=${driverPort}`], { ...this.env, HARKWELL_AUTOMATION: '1' }, ['ignore', 'pipe', 'pipe']);
    driver.stdout!.on('data', (d: Buffer) => (this.output += d.toString()));
    driver.stderr!.on('data', (d: Buffer) => (this.output += d.toString()));
    await waitFor('WebKitWebDriver', async () => (await fetch(`${this.driverUrl}/status`)).ok, 20_000);
  }

  /** Starts the application in its test mode and takes its main window. */
  launch(): Promise<WebDriver> {
    return WebDriver.launch(this.driverUrl, harkwellBinary, []);
  }

  /**
   * A real panel that shows tray icons, started now: Xfce's panel with its notification area
   * alone along the top of the screen (it brings its own StatusNotifier watcher and host, and
   * an XEmbed tray). Answers once the watcher is on the bus.
   */
  async startPanel(): Promise<void> {
    const channels = join(this.env.XDG_CONFIG_HOME, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
    mkdirSync(channels, { recursive: true });
    writeFileSync(
      join(channels, 'xfce4-panel.xml'),
      `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty"><property name="plugin-1" type="string" value="systray"/></property>
</channel>\n`,
    );
    // Our session bus starts no services by name: the settings daemon is started here.
    this.start('/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd', [], this.env);
    this.start('xfce4-panel', ['--disable-wm-check'], this.env);
    await waitFor('the panel\'s StatusNotifier watcher', () => this.busNames().includes('org.kde.StatusNotifierWatcher'), 30_000, 250);
  }

  /** The names on the session bus. */
  busNames(): string[] {
    const out = execFileSync('gdbus', ['call', '--session', '-d', 'org.freedesktop.DBus', '-o', '/org/freedesktop/DBus', '-m', 'org.freedesktop.DBus.ListNames'], { env: this.env, encoding: 'utf8' });
    return [...out.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  /** The tray items the StatusNotifier watcher on the bus (a real panel's) has registered. */
  watcherItems(): string[] {
    const out = execFileSync('gdbus', ['call', '--session', '-d', 'org.kde.StatusNotifierWatcher', '-o', '/StatusNotifierWatcher', '-m', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems'], { env: this.env, encoding: 'utf8' });
    return [...out.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  /** Takes the microphone away (its source goes from the sound server): opening it fails. */
  removeMicrophone(): void {
    const modules = execFileSync('pactl', ['list', 'short', 'modules'], { env: this.env, encoding: 'utf8' });
    const remap = modules.split('\n').find((l) => l.includes('module-remap-source') || l.includes('module-null-source'));
    if (!remap) throw new Error(`no microphone module in ${modules}`);
    execFileSync('pactl', ['unload-module', remap.split('\t')[0]], { env: this.env });
  }

  /**
   * A new session on the running application, whose session `ended` with its web process: the
   * driver lets that one go and connects again to the application's automation server, which
   * it named when it started it.
   */
  async reattach(ended: WebDriver): Promise<WebDriver> {
    await ended.close().catch(() => {});
    const [pid] = this.harkwellPids();
    const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    const address = environ.find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))?.slice('WEBKIT_INSPECTOR_SERVER='.length);
    if (!address) throw new Error('the application has no automation server address');
    return WebDriver.attach(this.driverUrl, address);
  }

  /** Plays the speech into the microphone until stopMicrophone (or the end). */
  startMicrophone(): void {
    this.stopMicrophone();
    const feed = this.start('paplay', ['--device=micfeed', this.speech], this.env);
    this.micFeed = feed;
    feed.on('exit', () => {
      if (this.micFeed === feed && !this.stopped) this.startMicrophone();
    });
  }

  stopMicrophone(): void {
    const feed = this.micFeed;
    this.micFeed = null;
    feed?.kill('SIGTERM');
  }

  /** Another `harkwell` process, as the desktop starts one (for example for a harkwell:// link). */
  run(args: string[], timeoutMs = 30_000): Promise<{ code: number | null; out: string }> {
    const child = spawn(harkwellBinary, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d: Buffer) => (out += d.toString()));
    child.stderr.on('data', (d: Buffer) => (out += d.toString()));
    return new Promise((ok) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      child.on('exit', (code) => {
        clearTimeout(timer);
        ok({ code, out });
      });
    });
  }

  /** Addresses handed to the browser opener, oldest first. */
  openedAddresses(): string[] {
    return existsSync(this.opened) ? readFileSync(this.opened, 'utf8').trim().split('\n').filter(Boolean) : [];
  }

  /**
   * What the screen shows now, as a PNG, taken from the X server: the engine's own snapshot does
   * not answer where it draws pages without compositing (no GPU).
   */
  screenshot(): Buffer {
    const pipeline = ['-q', 'ximagesrc', 'num-buffers=1', 'use-damage=false', '!', 'videoconvert', '!', 'pngenc', '!', 'fdsink', 'fd=1'];
    return execFileSync('gst-launch-1.0', pipeline, { env: this.env, maxBuffer: 64 << 20, timeout: 20_000 });
  }

  /** Keeps what the screen shows as `dir`/`name`.png when `dir` is set; one that cannot be taken leaves a note instead. */
  keepScreenshot(dir: string | undefined, name: string): void {
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    try {
      writeFileSync(join(dir, `${name}.png`), this.screenshot());
    } catch (e) {
      writeFileSync(join(dir, `${name}.txt`), `no screenshot: ${String(e)}\n`);
    }
  }

  /** X commands on this display. */
  x(cmd: string, args: string[]): string {
    return execFileSync(cmd, args, { env: this.env, encoding: 'utf8' });
  }

  /** The running harkwell processes started on this desktop ("pid args" lines). */
  harkwellProcesses(): string[] {
    const out = execFileSync('ps', ['-eo', 'pid=,stat=,args='], { encoding: 'utf8' });
    return out
      .split('\n')
      .filter((l) => l.trim().split(/\s+/)[2] === harkwellBinary && !l.trim().split(/\s+/)[1].startsWith('Z'))
      .filter((l) => {
        const pid = Number(l.trim().split(/\s+/)[0]);
        try {
          // Not the application's media-registry helper (a fork that ends with it).
          if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'media-warmup') return false;
          return readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`HOME=${this.home}\0`);
        } catch {
          return false;
        }
      })
      .map((l) => l.trim());
  }

  harkwellPids(): number[] {
    return this.harkwellProcesses().map((l) => Number(l.split(/\s+/)[0]));
  }

  /** The engine's web processes of this desktop's application (where its pages run). */
  webProcessPids(): number[] {
    return this.ownPids().filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
      } catch {
        return false;
      }
    });
  }

  /**
   * What every process of this desktop is doing: its state, CPU time and every thread's stack
   * (through gdb), for a window that stopped answering.
   */
  stacks(): string {
    let out = '';
    for (const pid of this.ownPids()) {
      try {
        out += execFileSync('ps', ['-o', 'pid=,stat=,time=,args=', '-p', String(pid)], { encoding: 'utf8' });
        out += execFileSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 30'], { encoding: 'utf8', timeout: 60_000, stdio: ['ignore', 'pipe', 'ignore'] });
      } catch (e) {
        out += `(${pid}: ${String(e)})\n`;
      }
      out += '\n';
    }
    return out;
  }

  /** Every process of this desktop's home: the application and the engine's helpers. */
  private ownPids(): number[] {
    const out = execFileSync('ps', ['-eo', 'pid='], { encoding: 'utf8' });
    return out
      .split('\n')
      .map((l) => Number(l.trim()))
      .filter((pid) => {
        if (!pid || pid === process.pid) return false;
        try {
          return readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`HOME=${this.home}\0`);
        } catch {
          return false;
        }
      });
  }

  /** Closes the window's session (one that stopped answering is given 10 s), then stop(). */
  async end(win: WebDriver | undefined): Promise<void> {
    await Promise.race([win?.close(), new Promise((ok) => setTimeout(ok, 10_000))]);
    await this.stop();
  }

  async stop(): Promise<void> {
    this.stopped = true;
    this.stopMicrophone();
    for (const pid of this.harkwellPids()) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        /* gone already */
      }
    }
    for (const child of [...this.children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await Promise.race([gone, new Promise((ok) => setTimeout(ok, 5_000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    // A web process stuck in the engine outlives its application.
    for (const pid of this.ownPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone already */
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
