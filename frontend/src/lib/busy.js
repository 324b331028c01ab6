import { ref } from 'vue';

// The running state of a form's request: while one runs, another submit is ignored, so a double
// click cannot send it twice.
export function useBusy() {
  const busy = ref(false);
  async function run(fn) {
    if (busy.value) return undefined;
    busy.value = true;
    try {
      return await fn();
    } finally {
      busy.value = false;
    }
  }
  return { busy, run };
}
