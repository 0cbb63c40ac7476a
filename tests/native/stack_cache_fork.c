// Why the engine keeps thread starts apart from forks, shown without the engine. The C library
// gives a new thread the stack of one that ended and first frees the thread-local blocks the old
// one left there, one by one; a fork in the middle of that copies the stack into the child as a
// free one with some blocks freed and still listed, and the child's first thread to take it
// frees them again ("double free or corruption"). Here threads start and end, each touching a
// block of a library loaded at run time (given and freed per thread), while the main thread
// forks children that each start threads. With "apart", every start and every fork hold one
// lock, as the engine's start function and fork module do, and no child may die; with "plain"
// children can die. Usage: stack_cache_fork <tls library> apart|plain <children>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static pthread_mutex_t g_start = PTHREAD_MUTEX_INITIALIZER;
static int g_apart;
static int* (*g_counter)(void);
static volatile int g_stop;

static void* touch(void* arg) {
  (void)arg;
  ++*g_counter();
  return NULL;
}

static void start_and_join(void) {
  pthread_t thread;
  if (g_apart) pthread_mutex_lock(&g_start);
  const int rc = pthread_create(&thread, NULL, touch, NULL);
  if (g_apart) pthread_mutex_unlock(&g_start);
  if (rc == 0) pthread_join(thread, NULL);
}

static void* churn(void* arg) {
  (void)arg;
  while (!g_stop) start_and_join();
  return NULL;
}

static void take(void) {
  if (g_apart) pthread_mutex_lock(&g_start);
}

static void give(void) {
  if (g_apart) pthread_mutex_unlock(&g_start);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == NULL) return 3;
  *(void**)&g_counter = dlsym(library, "kw_test_tls_counter");
  if (g_counter == NULL) return 4;
  g_apart = strcmp(argv[2], "apart") == 0;
  const int children = atoi(argv[3]);
  pthread_atfork(take, give, give);
  pthread_t churners[4];
  for (int i = 0; i < 4; ++i) pthread_create(&churners[i], NULL, churn, NULL);
  int died = 0;
  for (int i = 0; i < children; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      for (int k = 0; k < 4; ++k) start_and_join();
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ++died;
    }
  }
  g_stop = 1;
  for (int i = 0; i < 4; ++i) pthread_join(churners[i], NULL);
  printf("%d of %d children died\n", died, children);
  return died == 0 ? 0 : 1;
}
