// The launch-at-login setting of the General tab. It lives only in the autostart service.
import * as autostart from '$lib/desktop/autostart';

export const ENABLE_FAILED = 'Harkwell could not be set to open when you log in.';
export const DISABLE_FAILED = 'Harkwell could not be kept from opening when you log in.';

export class AutostartSetting {
  enabled = $state(false);
  #turns = 0;

  constructor(private readonly showError: (message: string) => void) {}

  /** Reads the service once; an answer that arrives after the user's first turn is not applied. */
  load(): void {
    const turnsBefore = this.#turns;
    autostart.isEnabled().then(
      (on) => {
        console.log(`autostart enabled: ${on}`);
        if (this.#turns === turnsBefore) this.enabled = on;
      },
      (e) => console.log('error reading autostart: ', e),
    );
  }

  /**
   * Takes the user's new position at once and sends it. A failure puts the switch back, unless
   * the user has turned it again meanwhile, and says so.
   */
  async turn(on: boolean): Promise<void> {
    this.enabled = on;
    const turn = ++this.#turns;
    try {
      await (on ? autostart.enable() : autostart.disable());
    } catch (e) {
      console.log(on ? 'error enabling autostart: ' : 'error disabling autostart: ', e);
      if (turn === this.#turns) this.enabled = !on;
      this.showError(on ? ENABLE_FAILED : DISABLE_FAILED);
    }
  }
}
