// Page boot in Chromium: from navigation to the end of boot (its last session report), for an
// empty root, a root of 4000 entries, and 20 restored tabs of 100 KB each. Run by hand:
//   LUMAREL_PAGE_HOST=build/<dir>/tests/page/host/lumarel_page_host node bench/page/boot.mjs
import path from 'node:path';
import { openPage, launchBrowser } from '../../tests/page/bench.mjs';

const RUNS = Number(process.env.RUNS || 5);
const para = 'Lorem ipsum dolor sit amet, *consectetur* adipiscing elit, sed do **eiusmod** tempor. ';
const big = ('# Chapter\n\n' + (para.repeat(8) + '\n\n').repeat(140)).slice(0, 100_000);
const docs = Array.from({ length: 20 }, (_, i) => `doc${i}.md`);

// [name, files, tab names of the session, set_session calls boot makes]
const cases = [
  ['empty root', {}, [], 2],
  ['root of 4000 entries', Object.fromEntries(Array.from({ length: 4000 }, (_, i) => [`n${i}.md`, 'x'])), [], 2],
  ['20 tabs of 100 KB', Object.fromEntries(docs.map((d) => [d, big])), docs, 3],
];

for (const [name, files, tabNames, reports] of cases) {
  const b = await openPage({ files, wait: false });
  await b.host.setValues({ session: { tabs: tabNames.map((n) => path.join(b.root, n)), active: tabNames.length - 1 } });
  const times = [];
  for (let r = 0; r < RUNS; r++) {
    await b.page.goto('about:blank');
    const before = (await b.host.callsOf('set_session')).length;
    const t0 = performance.now();
    await b.page.goto(b.host.url);
    await b.host.waitForCall('set_session', before + reports, { timeout: 60000 });
    times.push(performance.now() - t0);
  }
  const tabs = await b.page.evaluate(() => tabs.length);
  await b.close();
  times.sort((x, y) => x - y);
  const ms = (v) => v.toFixed(0).padStart(5);
  console.log(`${name.padEnd(22)} median ${ms(times[times.length >> 1])} ms  min ${ms(times[0])}  max ${ms(times.at(-1))}  (${RUNS} runs, ${tabs} tabs)`);
}
await (await launchBrowser()).close();
